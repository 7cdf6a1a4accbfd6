// A classic pcap capture of raw IPv4 datagrams (LINKTYPE_RAW), written from
// UDP payloads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

struct CapturedDatagram {
  Bytes payload;
  uint16_t sourcePort;
  uint16_t destinationPort;
  // Bytes of the IPv4 packet the capture keeps; 0 keeps it whole.
  uint32_t snapshotLength = 0;
  uint32_t sourceAddress = 0x0A000001;  // 10.0.0.1
  uint32_t destinationAddress = 0x0A000002;
  // When it was captured, in microseconds from the capture's start; -1:
  // a second after the datagram before.
  int64_t atMicroseconds = -1;
};

// Writes the datagrams as one capture, one packet each, in order.
void WriteCapture(const std::string& path, const std::vector<CapturedDatagram>& datagrams);
