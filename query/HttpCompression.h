// Response bodies compressed for clients that accept it: the status page of
// a list of thousands is mostly repeated markup, which gzip takes to a
// tenth of its size.
#pragma once

#include <string>

// True when an Accept-Encoding value takes gzip: listed (or "*") with a
// weight above zero.
bool AcceptsGzip(const std::string& acceptEncoding);

// The body in gzip's format; false (and `out` untouched) when zlib fails.
bool GzipBody(const std::string& body, std::string* out);
