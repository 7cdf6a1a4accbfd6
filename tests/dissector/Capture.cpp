/*
 * Builds a pcap file in memory and writes it to disk in one go. Ipv4Packet wraps a payload in IPv4
 * and UDP headers, whose fields go out big-endian through PutBig, and WriteCapture puts a
 * little-endian record header before the result through PutLittle. A datagram without a time of
 * its own follows the one before by a second, so the order of the list matters. A snapshot length
 * cuts the stored bytes while the record still gives the full length.
 */
#include "Capture.h"

#include <fstream>
#include <stdexcept>

namespace {

inline constexpr uint32_t kPcapMagic = 0xA1B2C3D4;  // microsecond timestamps
inline constexpr uint32_t kLinkTypeRaw = 101;       // raw IPv4/IPv6, no link header
inline constexpr uint32_t kSnapshotLength = 65535;
inline constexpr uint32_t kIpv4HeaderSize = 20;
inline constexpr uint32_t kUdpHeaderSize = 8;
inline constexpr uint8_t kProtocolUdp = 17;

// pcap headers are in the writer's byte order; this writer uses little-endian.
void PutLittle(Bytes& out, uint32_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void PutBig(Bytes& out, uint32_t value, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// One's complement of the one's complement sum of the header's ten 16-bit words. The checksum
// field must still be zero here, or its old value is summed in.
uint16_t Ipv4Checksum(const uint8_t* header) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < kIpv4HeaderSize; i += 2)
    sum += static_cast<uint32_t>(header[i] << 8 | header[i + 1]);
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// The UDP checksum 0 means none.
Bytes Ipv4Packet(const CapturedDatagram& datagram) {
  const uint32_t udpLength = kUdpHeaderSize + static_cast<uint32_t>(datagram.payload.size());
  Bytes packet;
  PutBig(packet, 0x45, 1);  // version 4, 5 words of header
  PutBig(packet, 0, 1);
  PutBig(packet, kIpv4HeaderSize + udpLength, 2);
  PutBig(packet, 0, 2);       // identification
  PutBig(packet, 0x4000, 2);  // don't fragment
  PutBig(packet, 64, 1);      // time to live
  PutBig(packet, kProtocolUdp, 1);
  PutBig(packet, 0, 2);  // checksum, filled in below
  PutBig(packet, datagram.sourceAddress, 4);
  PutBig(packet, datagram.destinationAddress, 4);
  // Taken once both addresses are in; bytes 10 and 11 are the checksum field.
  const uint16_t checksum = Ipv4Checksum(packet.data());
  packet[10] = static_cast<uint8_t>(checksum >> 8);
  packet[11] = static_cast<uint8_t>(checksum);
  PutBig(packet, datagram.sourcePort, 2);
  PutBig(packet, datagram.destinationPort, 2);
  PutBig(packet, udpLength, 2);
  PutBig(packet, 0, 2);
  packet.insert(packet.end(), datagram.payload.begin(), datagram.payload.end());
  return packet;
}

}  // namespace

void WriteCapture(const std::string& path, const std::vector<CapturedDatagram>& datagrams) {
  Bytes file;
  PutLittle(file, kPcapMagic, 4);
  PutLittle(file, 2, 2);  // version 2.4
  PutLittle(file, 4, 2);
  PutLittle(file, 0, 4);  // time zone
  PutLittle(file, 0, 4);  // timestamp accuracy
  PutLittle(file, kSnapshotLength, 4);
  PutLittle(file, kLinkTypeRaw, 4);
  const int64_t start = 1700000000LL * 1000000;
  // Minus a second, so that a first datagram without a time lands at 0.
  int64_t at = -1000000;
  for (const CapturedDatagram& datagram : datagrams) {
    at = datagram.atMicroseconds >= 0 ? datagram.atMicroseconds : at + 1000000;
    const Bytes packet = Ipv4Packet(datagram);
    const uint32_t original = static_cast<uint32_t>(packet.size());
    // With a snapshot length of 38, a packet of 118 bytes is recorded as 38 kept and 118 original.
    const uint32_t kept = datagram.snapshotLength != 0 && datagram.snapshotLength < original
                              ? datagram.snapshotLength
                              : original;
    PutLittle(file, static_cast<uint32_t>((start + at) / 1000000), 4);
    PutLittle(file, static_cast<uint32_t>((start + at) % 1000000), 4);
    PutLittle(file, kept, 4);
    PutLittle(file, original, 4);
    file.insert(file.end(), packet.begin(), packet.begin() + kept);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  // A failed open leaves the stream failed as well, so this catches an unwritable path too.
  if (!out) throw std::runtime_error("cannot write " + path);
}
