/*
 * Renders the servers as one HTML page with its style inside, down servers first. StatusPageHtml
 * counts the states for the summary, has PageOrder sort the rows and lets Row build each table row
 * from cells, the last of them a small SVG curve of the player counts. Cells are joined as
 * finished markup, so names, reasons and other outside texts pass EscapeHtml before they reach
 * Cell. The time now is passed in, so the heading and the right edge of every curve agree.
 */
#include "StatusPage.h"

#include <algorithm>
#include <cstdio>

#include "QueryReport.h"

namespace {

// The line is drawn inside a margin of 2, so that a dot at an edge shows whole.
constexpr double kWidth = 120;
// With the margin, y runs from 22 for zero players up to 2 for the top of the scale, and x from 2
// to 118. SparklineSvg writes 120 and 24 as literals in its markup too, so the sizes must change
// together.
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
  // Cuts by position: from 2026-12-25T09:07:18.123Z the first ten characters are the date, and the
  // eight from index 11 are 09:07:18.
  return "<time datetime=\"" + full + "\">" + full.substr(0, 10) + " " + full.substr(11, 8) + " UTC</time>";
}

// A missing field and one that is not a string both give an empty text.
std::string TextOf(const ServerState& state, const char* field) {
  const auto found = state.status.find(field);
  return found != state.status.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Puts content in as markup, so the caller must have escaped any text in it. The label is what the
// narrow layout shows in front of the value.
std::string Cell(const char* cls, const char* label, const std::string& content) {
  return std::string("<td class=\"") + cls + "\" data-label=\"" + label + "\">" + content + "</td>";
}

// The server as a person knows it: its own name, then its map and where it
// is (the list's name for it, its address).
std::string ServerCell(const PageRow& row) {
  const ServerState& state = row.state;
  const std::string name = row.serverName.empty() ? ServerNameOf(state) : row.serverName;
  const std::string map = row.mapName.empty() ? MapNameOf(state) : row.mapName;
  // The title is the server's own name, else its entry, else its address. The two checks below
  // keep whichever was chosen from appearing again in the details: with no name and an entry
  // "alpha", the small line has only the map and the address.
  const std::string title = name.empty() ? DisplayName(state) : name;
  std::vector<std::string> details;
  if (!map.empty()) details.push_back("map " + EscapeHtml(map));
  if (!state.entry.empty() && title != state.entry) details.push_back(EscapeHtml(state.entry));
  if (title != state.server) details.push_back(EscapeHtml(state.server));
  // The same markup whatever the texts are: only text differs from row to row.
  std::string html = "<b>" + EscapeHtml(title) + "</b><br><small>";
  for (size_t i = 0; i < details.size(); ++i) html += (i == 0 ? "" : " &middot; ") + details[i];
  return Cell("server", "Server", html + "</small>");
}

std::string StateCell(const PageRow& row) {
  const ServerState& state = row.state;
  // Tested before up, because a server not asked yet also has up false and would be shown as down.
  if (!row.asked) return Cell("state", "State", "not asked yet");
  if (state.up) return Cell("state", "State", "up");
  std::string reason = state.result.empty() ? std::string("no answer") : state.result;
  // The error is added only when it says more than the result does.
  if (!state.error.empty() && state.error != reason) reason += ": " + state.error;
  return Cell("state", "State", "down<br><small>" + EscapeHtml(reason) + "</small>");
}

// These words are the classes that the page's style rules colour, so both must change together.
const char* RowClass(const PageRow& row) {
  if (!row.asked) return "waiting";
  return row.state.up ? "up" : "down";
}

std::string Row(const PageRow& row, WallClock::time_point now) {
  const ServerState& state = row.state;
  // A row without an answer shows a dash for players and round trip, since 0 would look like a
  // measured value.
  const bool up = row.asked && state.up;
  std::string html = "<tr class=\"" + std::string(RowClass(row)) + "\">";
  html += ServerCell(row);
  html += StateCell(row);
  html += Cell("players", "Players", up ? std::to_string(state.players.size()) : std::string("&ndash;"));
  html += Cell("rtt", "Round trip", up ? Milliseconds(state.rttMs) : std::string("&ndash;"));
  // The change text is escaped, while TimeElement is markup already. Without a change, "none seen"
  // is kept for servers that have been asked.
  html += Cell("change", "Last change",
               row.hasChange ? EscapeHtml(row.change) + "<br><small>" + TimeElement(row.changedAt) + "</small>"
                             : std::string(row.asked ? "none seen" : "&ndash;"));
  html += Cell("spark", "Players, last hour", SparklineSvg(row.history, now));
  html += "</tr>\n";
  return html;
}

// Lower groups come first on the page: down, then not asked yet, then up.
int GroupOf(const PageRow& row) {
  if (!row.asked) return 1;
  return row.state.up ? 2 : 0;
}

}  // namespace

// Quotes are escaped too, so the result also fits inside an attribute value. Going byte by byte
// does not break UTF-8, as the bytes of a longer character are never ASCII. Apply it once only: a
// second pass would turn &lt; into &amp;lt;.
std::string EscapeHtml(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A C1 control (U+0080 to U+009F) is as invisible as one of C0.
    if (c == '\xC2' && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0 &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      out += '?';
      // Skips the second byte, so the two-byte control becomes a single '?'. A pair such as C2 A9
      // is outside the range and passes unchanged.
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

// Goes over the history twice: first for the range, which fixes the scale, then to place the
// points. The samples must be in time order, oldest first, since the latest count and the closing
// dot are taken from the end.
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
  // Without any answer highest is -1 and the scale comes out as 1, so the division below never
  // meets a zero.
  const int scale = SparklineTop(highest);
  const double span = std::chrono::duration<double>(kSparklineSpan).count();
  std::string shapes;
  std::string points;
  int pointCount = 0;
  // Ends a run of answers. It is called at each failed sample and once after the loop, so an
  // outage shows as a gap instead of a line drawn across it. With no points collected it adds
  // nothing.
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
    // A sample halfway through the span lies at 2 + 0.5 * 116 = 60. With 5 players on a scale of
    // 10, y is 22 - 0.5 * 20 = 12; y counts downwards in SVG, hence the subtraction.
    const double x =
        kMargin + std::chrono::duration<double>(sample.at - from).count() / span * (kWidth - 2 * kMargin);
    const double y =
        kHeight - kMargin - static_cast<double>(sample.players) / scale * (kHeight - 2 * kMargin);
    // The space between points and the comma inside each are also what the code uses to find a
    // point again for its dot.
    if (pointCount > 0) points += ' ';
    points += Fixed(x) + "," + Fixed(y);
    ++pointCount;
  }
  // The last answer is marked with a dot, so that the line's end shows
  // even when the answers cover only the last minutes of the hour.
  const bool endsUp = !history.empty() && history.back().up && history.back().at >= from;
  // This and last must be taken before flush, which clears both points and pointCount. A lone
  // point gets its dot from flush, so a second one is not drawn.
  const bool lone = pointCount == 1;
  // The text after the last space: "2.0,22.0 60.0,12.0" gives "60.0,12.0". With a single point
  // there is no space and the whole string is taken.
  const std::string last = points.substr(points.rfind(' ') == std::string::npos ? 0 : points.rfind(' ') + 1);
  flush();
  if (endsUp && !lone) {
    const size_t comma = last.find(',');
    shapes += "<circle cx=\"" + last.substr(0, comma) + "\" cy=\"" + last.substr(comma + 1) +
              "\" r=\"2\" fill=\"currentColor\"/>";
  }
  // Holds only fixed words and numbers, so it goes into the attribute and the title without
  // escaping.
  const std::string label = lowest < 0 ? "no answers in the last hour"
                                       : "players over the last hour: " + std::to_string(lowest) + " to " +
                                             std::to_string(highest) + ", last " + std::to_string(latest);
  // The baseline is zero players; the scale's top is written beside it.
  const std::string baseline = Fixed(kHeight - kMargin);
  return "<svg class=\"spark\" width=\"120\" height=\"24\" viewBox=\"0 0 120 24\" role=\"img\" "
         "aria-label=\"" +
         label + "\"><title>" + label + "</title>" +
         "<rect width=\"120\" height=\"24\" rx=\"2\" fill=\"#eef2f7\"/>" +
         "<line class=\"baseline\" x1=\"" + Fixed(kMargin) + "\" y1=\"" + baseline + "\" x2=\"" +
         Fixed(kWidth - kMargin) + "\" y2=\"" + baseline + "\" stroke=\"#9aa5b4\" stroke-width=\"0.5\"/>" +
         "<g fill=\"none\" stroke=\"currentColor\" stroke-width=\"1.5\">" + shapes + "</g></svg>" +
         (lowest < 0 ? std::string() : "<span class=\"range\">0&ndash;" + std::to_string(scale) + "</span>");
}

// Empty when the status has no such field; ServerCell then uses another name for the title.
std::string ServerNameOf(const ServerState& state) { return TextOf(state, "text_0"); }

std::string MapNameOf(const ServerState& state) { return TextOf(state, "text_18"); }

// The pointers lead into rows, which must outlive the result and not be resized meanwhile. The
// stable sort keeps the given order within a group: A up, B down, C up, D not asked gives B, D, A,
// C.
std::vector<const PageRow*> PageOrder(const std::vector<PageRow>& rows) {
  std::vector<const PageRow*> order;
  order.reserve(rows.size());
  for (const PageRow& row : rows) order.push_back(&row);
  std::stable_sort(order.begin(), order.end(),
                   [](const PageRow* a, const PageRow* b) { return GroupOf(*a) < GroupOf(*b); });
  return order;
}

// Adds a quarter as headroom, rounds up, and takes the next number of the form 1, 2 or 5 times a
// power of ten. A highest count of 16 wants 20 and gets 20; 17 wants 22 and gets 50; 0 gives 1.
int SparklineTop(int highest) {
  // Counts are at most a few thousand, so the loop ends within a few rounds.
  const long wanted = std::max(1L, (static_cast<long>(std::max(highest, 0)) * 5 + 3) / 4);
  for (long decade = 1;; decade *= 10) {
    // The candidates rise from step to step and from decade to decade, so the first that fits is
    // the smallest.
    for (long step : {1L, 2L, 5L}) {
      if (step * decade >= wanted) return static_cast<int>(step * decade);
    }
  }
}

std::string StatusPageHtml(const std::vector<PageRow>& rows, WallClock::time_point now) {
  int up = 0;
  int waiting = 0;
  for (const PageRow& row : rows) {
    // Servers that are down are not counted by themselves: with 5 rows, 3 up and 1 waiting, the
    // summary reads "3 of 5 up, 1 not asked yet".
    up += row.asked && row.state.up ? 1 : 0;
    waiting += row.asked ? 0 : 1;
  }
  std::string summary = std::to_string(up) + " of " + std::to_string(rows.size()) + " up";
  if (waiting > 0) summary += ", " + std::to_string(waiting) + " not asked yet";
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>Korvane servers</title><style>"
      "body{font-family:sans-serif;margin:1em;color:#222}"
      "table{border-collapse:collapse;max-width:100%}th,td{padding:.35em .7em;text-align:left;"
      "vertical-align:top;border-bottom:1px solid #ddd;overflow-wrap:anywhere}"
      "td.players,td.rtt{text-align:right}small{color:#666}"
      "tr.up td.state{color:#176b2c;font-weight:bold}tr.down td.state{color:#b3261e;font-weight:bold}"
      "tr.waiting td.state{color:#666}"
      "svg.spark{color:#1f5fa8;vertical-align:middle}span.range{color:#666;font-size:.8em;margin-left:.4em}"
      // A phone's width: each server a block of labelled lines, nothing wider
      // than the screen.
      "@media (max-width:40em){body{margin:.5em}thead{display:none}table,tbody,tr,td{display:block}"
      "tr{border:1px solid #ddd;border-radius:4px;margin:0 0 .7em;padding:.3em}"
      "td{border:none;padding:.15em .3em}td.players,td.rtt{text-align:left}"
      "td::before{content:attr(data-label) \": \";color:#666;font-size:.85em}}"
      "</style></head><body>\n<h1>Korvane servers</h1>\n<p>" +
      summary + ", as of " + TimeElement(now) + ". Reload for fresh answers.</p>\n" +
      "<table><thead><tr><th>Server</th><th>State</th><th>Players</th><th>Round trip</th>"
      "<th>Last change</th><th>Players, last hour</th></tr></thead><tbody>\n";
  for (const PageRow* row : PageOrder(rows)) html += Row(*row, now);
  html += "</tbody></table>\n</body></html>\n";
  return html;
}
