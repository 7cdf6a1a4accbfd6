// The Prometheus text format and OpenMetrics, as a scraper reads them: a
// line grammar of the targets' own, so that the tool's metrics are checked
// by other code than the tool's.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "FuzzSupport.h"

namespace fuzz {

// Reads a scrape's text strictly, so that a fuzz target can check it and look up what it says.
// ParseMetrics walks the text line by line, carrying the current family and its type from the HELP
// and TYPE lines to the samples below them, and ends the run at the first broken rule. ParseSample
// takes a sample line apart with TakeName and IsNumber and only returns false, which leaves the
// reason to its caller. TakeName and ParseSample move one index forward through the line, so each
// step relies on the one before having stopped just past its part.
inline bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; }
inline bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

// A metric name ([a-zA-Z_:][a-zA-Z0-9_:]*), or a label name (no ':').
inline bool TakeName(const std::string& line, size_t* at, std::string* name, bool label) {
  // Stops at the first character that cannot belong to the name and leaves *at there for the
  // caller to test. As a label, "a:b" gives "a" with *at on the ':', which then fails the caller's
  // test for '='.
  const size_t start = *at;
  while (*at < line.size() && IsNameChar(line[*at]) && !(label && line[*at] == ':')) ++*at;
  *name = line.substr(start, *at - start);
  return !name->empty() && IsNameStart((*name)[0]) && !(label && (*name)[0] == ':');
}

// A number as %g writes a finite one.
inline bool IsNumber(const std::string& text) {
  size_t i = 0;
  // Steps over a run of digits and tells whether there was at least one, so "-", "1." and "1e+"
  // all fail.
  const auto digits = [&] {
    const size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i > from;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (!digits()) return false;
  if (i < text.size() && text[i] == '.' && (++i, !digits())) return false;
  if (i < text.size() && text[i] == 'e') {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return false;
  }
  // Nothing may follow the number: "-1.5e+06" ends with i at 8, its size, while "1 2" stops at 1
  // and is refused.
  return i == text.size();
}

struct Sample {
  std::string name;
  // Values are held with their escapes undone, so they compare directly with the text a server
  // sent.
  std::map<std::string, std::string> labels;
  std::string value;
};

// One sample line: name, labels in braces, a space, the value.
inline bool ParseSample(const std::string& line, Sample* sample) {
  size_t at = 0;
  if (!TakeName(line, &at, &sample->name, false)) return false;
  if (at < line.size() && line[at] == '{') {
    ++at;
    for (bool first = true; at < line.size() && line[at] != '}'; first = false) {
      // The comma is needed before each label but the first; one before '}' fails too, as no name
      // follows it.
      if (!first && line[at++] != ',') return false;
      std::string label;
      if (!TakeName(line, &at, &label, true)) return false;
      if (at + 1 >= line.size() || line[at] != '=' || line[at + 1] != '"') return false;
      at += 2;
      std::string value;
      for (;; ++at) {
        if (at >= line.size()) return false;
        if (line[at] == '"') break;
        // Handled after the test for the closing quote and stepping past the escaped character, so
        // that \" does not end the value.
        if (line[at] == '\\') {
          if (++at >= line.size()) return false;
          const char escaped = line[at];
          if (escaped != '\\' && escaped != '"' && escaped != 'n') return false;
          value += escaped == 'n' ? '\n' : escaped;
        } else {
          value += line[at];
        }
      }
      ++at;
      // Emplace refuses a key already there, so a label given twice fails; the sample must
      // therefore come in with no labels.
      if (!fuzz::IsUtf8(value) || !sample->labels.emplace(label, value).second) return false;
    }
    if (at >= line.size()) return false;
    ++at;
  }
  if (at >= line.size() || line[at] != ' ') return false;
  // All after the one space is the value, so a second space or a timestamp makes IsNumber fail.
  sample->value = line.substr(at + 1);
  return IsNumber(sample->value);
}

// Every line of a scrape's text, or the run ends; its samples.
inline std::vector<Sample> ParseMetrics(const char* target, const std::string& text, bool open) {
  const auto Check = [target](bool condition, const char* what) { fuzz::Check(target, condition, what); };
  Check(!text.empty() && text.back() == '\n', "metrics that do not end with a line end");
  std::vector<Sample> samples;
  std::set<std::string> families;
  std::set<std::string> series;
  std::string family;
  std::string type;
  std::string helped;
  bool ended = false;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    // The text is known to end with '\n', so end is always found here.
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    Check(!ended, "metrics after \"# EOF\"");
    Check(!line.empty(), "an empty line in the metrics");
    if (line == "# EOF") {
      Check(open, "\"# EOF\" in Prometheus's dialect");
      ended = true;
      continue;
    }
    if (line.compare(0, 7, "# HELP ") == 0) {
      size_t at = 7;
      Check(TakeName(line, &at, &helped, false) && at < line.size() && line[at] == ' ', "a HELP line that does not parse");
      Check(families.count(helped) == 0, "a family described twice");
      continue;
    }
    if (line.compare(0, 7, "# TYPE ") == 0) {
      size_t at = 7;
      Check(TakeName(line, &at, &family, false) && at < line.size() && line[at] == ' ', "a TYPE line that does not parse");
      type = line.substr(at + 1);
      Check(type == "gauge" || type == "counter", "a TYPE of no known kind");
      Check(family == helped, "a TYPE line without its HELP just before");
      Check(families.insert(family).second, "a family declared twice");
      if (open && type == "counter") {
        Check(family.size() < 6 || family.compare(family.size() - 6, 6, "_total") != 0,
              "an OpenMetrics counter family named with its _total");
      }
      continue;
    }
    Check(line[0] != '#', "a comment line of no known kind");
    Sample sample;
    Check(ParseSample(line, &sample), "a sample line that does not parse");
    // In OpenMetrics a counter family "x" has samples named "x_total"; otherwise the sample bears
    // the family's own name.
    const std::string expected = open && type == "counter" ? family + "_total" : family;
    Check(!family.empty() && sample.name == expected, "a sample outside its family");
    std::string key = sample.name;
    // The map keeps labels sorted, so the same labels written in another order make the same key.
    for (const auto& label : sample.labels) key += "\n" + label.first + "=" + label.second;
    Check(series.insert(key).second, "a series written twice");
    samples.push_back(std::move(sample));
  }
  Check(ended == open, "OpenMetrics without its \"# EOF\"");
  return samples;
}

}  // namespace fuzz
