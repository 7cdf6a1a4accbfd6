/*
 * Turns surveyed servers into one metrics text. MetricsText first drops repeated servers, then
 * writes one family after another, walking the reduced list again for each per-server family,
 * because the format wants a family's samples together under its header. Family writes that
 * header, and Sample writes a line and passes label values through EscapeLabelValue, so callers
 * hand over raw text. The dialect changes only a counter's header and the ending. Nothing is kept
 * between calls.
 */
#include "Metrics.h"

#include <cstdio>
#include <set>

#include "options/OptionNames.h"

namespace {

// At most nine significant digits, without trailing zeros: 1234567890.5 becomes 1.23456789e+09.
// Even -1.23456789e-308 takes 16 characters, so the buffer has room to spare.
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

// The name is only pointed to and must outlive the label; the value is the label's own copy.
struct Label {
  const char* name;
  std::string value;
};

// With one label this gives korvane_up{server="a:1"} 1, and without labels the braces are left
// out. Only label values are escaped; name and value go out as given.
std::string Sample(const char* name, const std::vector<Label>& labels, const std::string& value) {
  std::string line = name;
  if (!labels.empty()) {
    line += '{';
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) line += ',';
      line += std::string(labels[i].name) + "=\"" + EscapeLabelValue(labels[i].value) + "\"";
    }
    line += '}';
  }
  return line + " " + value + "\n";
}

// HELP and TYPE of a family. In OpenMetrics a counter's family is named
// without its _total.
std::string Family(const std::string& name, const char* type, const char* help, MetricsDialect dialect) {
  std::string family = name;
  if (dialect == MetricsDialect::OpenMetrics && std::string(type) == "counter") {
    // Six is the length of "_total", so korvane_scrape_errors_total is announced as
    // korvane_scrape_errors. Its sample keeps the full name, and a counter's name must end in that
    // suffix.
    family = name.substr(0, name.size() - 6);
  }
  return "# HELP " + family + " " + help + "\n# TYPE " + family + " " + type + "\n";
}

}  // namespace

std::string EscapeLabelValue(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string MetricsText(const std::vector<ServerState>& listed, const MetricsSelf& self,
                        MetricsDialect dialect) {
  // One series per server: a bad entry written twice is reported once.
  std::vector<ServerState> servers;
  std::set<std::string> seen;
  for (const ServerState& server : listed) {
    // The first entry wins and the order of the list is kept; a later one with the same server
    // text is dropped whatever its state.
    if (seen.insert(server.server).second) servers.push_back(server);
  }
  std::string text;
  text +=
      Family("korvane_up", "gauge", "Whether the server answered its status query (1) or not (0).", dialect);
  for (const ServerState& server : servers) {
    text += Sample("korvane_up", {{"server", server.server}}, server.up ? "1" : "0");
  }
  text += Family("korvane_rtt_seconds", "gauge", "Round trip of the answered status query.", dialect);
  for (const ServerState& server : servers) {
    // A server that is down gets no sample here, since a zero would read as a real measurement.
    if (server.up)
      text += Sample("korvane_rtt_seconds", {{"server", server.server}}, Number(server.rttMs / 1000));
  }
  text += Family("korvane_players", "gauge", "Players in the server's roster.", dialect);
  for (const ServerState& server : servers) {
    if (server.up) {
      text += Sample("korvane_players", {{"server", server.server}}, std::to_string(server.players.size()));
    }
  }
  text += Family("korvane_option_enabled", "gauge", "Whether the server has the option on (1) or off (0).",
                 dialect);
  for (const ServerState& server : servers) {
    if (!server.up) continue;
    for (const OptionName& option : kOptionNames) {
      text += Sample("korvane_option_enabled", {{"server", server.server}, {"option", option.key}},
                     (server.optionWord & option.bit) != 0 ? "1" : "0");
    }
  }
  text +=
      Family("korvane_server_info", "gauge",
             "The server's listed name and the texts of its status record, as labels; always 1.", dialect);
  for (const ServerState& server : servers) {
    // Servers that are down are included, so their listed names can still be looked up.
    std::vector<Label> labels = {{"server", server.server}, {"entry", server.entry}};
    for (const char* field : {"text_0", "text_18"}) {
      const auto found = server.status.find(field);
      // A field that is missing or no string gives an empty value, so the same four labels are
      // written for each server.
      labels.push_back(
          {field, found != server.status.end() && found->is_string() ? found->get<std::string>() : ""});
    }
    text += Sample("korvane_server_info", labels, "1");
  }
  text += Family("korvane_scrape_duration_seconds", "gauge", "How long the answers took to gather.", dialect);
  text += Sample("korvane_scrape_duration_seconds", {}, Number(self.scrapeSeconds));
  if (self.hasErrorCounter) {
    text += Family("korvane_scrape_errors_total", "counter",
                   "Scrapes that could not ask every server of the list (a bad entry, no socket).", dialect);
    text += Sample("korvane_scrape_errors_total", {}, std::to_string(self.scrapeErrors));
  }
  // OpenMetrics ends at this line, so new families belong above it.
  if (dialect == MetricsDialect::OpenMetrics) text += "# EOF\n";
  return text;
}
