#include "StatusPage.h"

#include <algorithm>
#include <cstdio>

#include "QueryReport.h"

namespace {

// The line is drawn inside a margin of 2, so that a dot at an edge shows whole.
constexpr double kWidth = 120;
constexpr double kHeight = 24;
constexpr double kMargin = 2;

std::string Fixed(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

std::string Milliseconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", value);
  return text;
}

// "09:15:03 UTC" for today's times is all a person needs; the whole
// RFC 3339 time stays in the element's datetime.
std::string TimeElement(WallClock::time_point at) {
  const std::string full = Rfc3339(at);
  return "<time datetime=\"" + full + "\">" + full.substr(0, 10) + " " + full.substr(11, 8) + " UTC</time>";
}

std::string Row(const PageRow& row, WallClock::time_point now) {
  const ServerState& state = row.state;
  std::string html = "<tr class=\"" + std::string(state.up ? "up" : "down") + "\">";
  html += "<td>" + EscapeHtml(DisplayName(state));
  if (!state.entry.empty()) html += "<br><small>" + EscapeHtml(state.server) + "</small>";
  html += "</td>";
  html += std::string("<td class=\"state\">") + (state.up ? "up" : "down");
  if (!state.up && !state.result.empty()) html += "<br><small>" + EscapeHtml(state.result) + "</small>";
  html += "</td>";
  html += "<td class=\"players\">" +
          (state.up ? std::to_string(state.players.size()) : std::string("&ndash;")) + "</td>";
  html += "<td class=\"rtt\">" + (state.up ? Milliseconds(state.rttMs) : std::string("&ndash;")) + "</td>";
  html += "<td class=\"change\">";
  html += row.hasChange ? EscapeHtml(row.change) + "<br><small>" + TimeElement(row.changedAt) + "</small>"
                        : std::string("none seen");
  html += "</td>";
  html += "<td>" + SparklineSvg(row.history, now) + "</td></tr>\n";
  return html;
}

}  // namespace

std::string EscapeHtml(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A C1 control (U+0080 to U+009F) is as invisible as one of C0.
    if (c == '\xC2' && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0 &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      out += '?';
      ++i;
      continue;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        // Control characters have no place in a page; they would be
        // invisible or refused by an XML reader of the SVG.
        out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
    }
  }
  return out;
}

std::string SparklineSvg(const std::vector<PlayerSample>& history, WallClock::time_point now) {
  const WallClock::time_point from = now - kSparklineSpan;
  int highest = -1;
  int lowest = -1;
  int latest = -1;
  for (const PlayerSample& sample : history) {
    if (sample.at < from || !sample.up) continue;
    highest = std::max(highest, sample.players);
    lowest = lowest < 0 ? sample.players : std::min(lowest, sample.players);
    latest = sample.players;
  }
  const int scale = std::max(highest, 1);
  const double span = std::chrono::duration<double>(kSparklineSpan).count();
  std::string shapes;
  std::string points;
  int pointCount = 0;
  const auto flush = [&] {
    if (pointCount == 1) {
      // A lone answer between gaps is a dot.
      const size_t comma = points.find(',');
      shapes += "<circle cx=\"" + points.substr(0, comma) + "\" cy=\"" + points.substr(comma + 1) +
                "\" r=\"2\" fill=\"currentColor\"/>";
    } else if (pointCount > 1) {
      shapes += "<polyline points=\"" + points + "\"/>";
    }
    points.clear();
    pointCount = 0;
  };
  for (const PlayerSample& sample : history) {
    if (sample.at < from) continue;
    if (!sample.up) {
      flush();
      continue;
    }
    const double x =
        kMargin + std::chrono::duration<double>(sample.at - from).count() / span * (kWidth - 2 * kMargin);
    const double y =
        kHeight - kMargin - static_cast<double>(sample.players) / scale * (kHeight - 2 * kMargin);
    if (pointCount > 0) points += ' ';
    points += Fixed(x) + "," + Fixed(y);
    ++pointCount;
  }
  // The last answer is marked with a dot, so that the line's end shows
  // even when the answers cover only the last minutes of the hour.
  const bool endsUp = !history.empty() && history.back().up && history.back().at >= from;
  const bool lone = pointCount == 1;
  const std::string last = points.substr(points.rfind(' ') == std::string::npos ? 0 : points.rfind(' ') + 1);
  flush();
  if (endsUp && !lone) {
    const size_t comma = last.find(',');
    shapes += "<circle cx=\"" + last.substr(0, comma) + "\" cy=\"" + last.substr(comma + 1) +
              "\" r=\"2\" fill=\"currentColor\"/>";
  }
  const std::string label = lowest < 0 ? "no answers in the last hour"
                                       : "players over the last hour: " + std::to_string(lowest) + " to " +
                                             std::to_string(highest) + ", last " + std::to_string(latest);
  return "<svg class=\"spark\" width=\"120\" height=\"24\" viewBox=\"0 0 120 24\" role=\"img\" "
         "aria-label=\"" +
         label + "\"><title>" + label + "</title>" +
         "<rect width=\"120\" height=\"24\" rx=\"2\" fill=\"#eef2f7\"/>" +
         "<g fill=\"none\" stroke=\"currentColor\" stroke-width=\"1.5\">" + shapes + "</g></svg>";
}

std::string StatusPageHtml(const std::vector<PageRow>& rows, WallClock::time_point now) {
  int up = 0;
  for (const PageRow& row : rows) up += row.state.up ? 1 : 0;
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>Korvane servers</title><style>"
      "body{font-family:sans-serif;margin:1.5em;color:#222}"
      "table{border-collapse:collapse}th,td{padding:.35em .8em;text-align:left;vertical-align:top;"
      "border-bottom:1px solid #ddd}"
      "td.players,td.rtt{text-align:right}small{color:#666}"
      "tr.up td.state{color:#176b2c;font-weight:bold}tr.down td.state{color:#b3261e;font-weight:bold}"
      "svg.spark{color:#1f5fa8}"
      "</style></head><body>\n<h1>Korvane servers</h1>\n<p>" +
      std::to_string(up) + " of " + std::to_string(rows.size()) + " up, as of " + TimeElement(now) +
      ". Reload for fresh answers.</p>\n"
      "<table><thead><tr><th>Server</th><th>State</th><th>Players</th><th>Round trip</th>"
      "<th>Last change</th><th>Players, last hour</th></tr></thead><tbody>\n";
  for (const PageRow& row : rows) html += Row(row, now);
  html += "</tbody></table>\n</body></html>\n";
  return html;
}
