/*
 * Decides from an Accept-Encoding header whether a client takes gzip, and compresses a whole body
 * in memory. The two functions share no state; a caller asks the first before sending what the
 * second made.
 */
#include "HttpCompression.h"

#include <zlib.h>

#include <cctype>
#include <cstdlib>

namespace {

std::string Lowered(std::string text) {
  // The cast matters: tolower is undefined for a negative char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The weight of one coding of the list ("gzip;q=0.5"): 1 without a q.
double WeightOf(const std::string& parameters) {
  size_t at = 0;
  while (at < parameters.size()) {
    size_t end = parameters.find(';', at);
    if (end == std::string::npos) end = parameters.size();
    const std::string parameter = Trimmed(parameters.substr(at, end - at));
    // Text that is no number reads as 0, which declines the coding.
    if (parameter.rfind("q=", 0) == 0) return std::strtod(parameter.c_str() + 2, nullptr);
    at = end + 1;
  }
  return 1.0;
}

}  // namespace

bool AcceptsGzip(const std::string& acceptEncoding) {
  const std::string list = Lowered(acceptEncoding);
  // -1 stands for not named, as distinct from a weight of 0, which declines.
  double gzip = -1;
  double any = -1;
  size_t at = 0;
  // At the end of the list, at becomes size + 1, which ends the loop.
  while (at <= list.size()) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    const std::string item = list.substr(at, end - at);
    const size_t semicolon = item.find(';');
    const std::string coding = Trimmed(item.substr(0, semicolon));
    const double weight = semicolon == std::string::npos ? 1.0 : WeightOf(item.substr(semicolon + 1));
    if (coding == "gzip" || coding == "x-gzip") gzip = weight;
    if (coding == "*") any = weight;
    at = end + 1;
  }
  // A named gzip outranks the star: "gzip;q=0, *" gives false, "*" alone true, an empty header
  // false.
  return gzip >= 0 ? gzip > 0 : any > 0;
}

bool GzipBody(const std::string& body, std::string* out) {
  z_stream stream{};
  // 15 window bits plus 16: a gzip header and trailer around the deflate data.
  if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  // deflateBound gives the largest possible result, so a single deflate call with Z_FINISH can
  // complete.
  std::string compressed(deflateBound(&stream, static_cast<uLong>(body.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  stream.next_out = reinterpret_cast<Bytef*>(&compressed[0]);
  stream.avail_out = static_cast<uInt>(compressed.size());
  const int status = deflate(&stream, Z_FINISH);
  const uLong written = stream.total_out;
  deflateEnd(&stream);
  // On failure *out is left untouched.
  if (status != Z_STREAM_END) return false;
  compressed.resize(written);
  *out = std::move(compressed);
  return true;
}
