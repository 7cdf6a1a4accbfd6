// korvane-query: asks game servers that run Korvane for their status,
// roster and players, and sends texts to them and their players.
//
// Exit codes: 0 every server answered (or the text was sent), 1 some server
// did not answer or answered badly, 2 bad usage or input.
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "QueryExchange.h"
#include "QueryReport.h"

namespace {

constexpr int kAllAnswered = 0;
constexpr int kSomeUnanswered = 1;
constexpr int kBadUsage = 2;

struct Settings {
  bool json = false;
  double timeoutSeconds = 1.0;
  int retries = 2;
  std::vector<std::string> servers;
  std::string server;
  std::string name;
  std::string text;
  bool ifEnabled = false;
};

// Thrown for input that no request can be made of; main turns it into
// the usage exit code.
struct InputError {
  std::string message;
};

Endpoint ParseServer(const std::string& text) {
  Endpoint endpoint;
  std::string error;
  if (!ParseEndpoint(text, &endpoint, &error)) throw InputError{error};
  return endpoint;
}

std::string WireName(const std::string& utf8) {
  WireString name = EncodeName(utf8);
  if (!name.error.empty()) throw InputError{name.error};
  return name.bytes;
}

std::string WireText(const std::string& utf8) {
  WireString text = EncodeText(utf8);
  if (!text.error.empty()) throw InputError{text.error};
  return text.bytes;
}

Exchange MakeExchange(const Endpoint& server, Bytes request) {
  Exchange exchange;
  exchange.server = server;
  exchange.request = std::move(request);
  return exchange;
}

ExchangeTiming TimingOf(const Settings& settings) {
  return ExchangeTiming{static_cast<int>(std::lround(settings.timeoutSeconds * 1000)), settings.retries};
}

void OpenSocket(QuerySocket& socket) {
  std::string error;
  if (!socket.Open(&error)) throw InputError{error};
}

int RunStatus(const Settings& settings) {
  std::vector<Exchange> exchanges;
  for (const std::string& server : settings.servers)
    exchanges.push_back(MakeExchange(ParseServer(server), EncodeStatusQuery()));
  QuerySocket socket;
  OpenSocket(socket);
  RunExchanges(socket, exchanges, TimingOf(settings));
  bool all = true;
  for (const Exchange& exchange : exchanges) {
    all = all && IsGoodStatus(exchange);
    if (settings.json) {
      std::cout << StatusJson(exchange).dump() << "\n";
    } else {
      std::cout << StatusText(exchange);
    }
  }
  return all ? kAllAnswered : kSomeUnanswered;
}

int RunFind(const Settings& settings) {
  std::vector<Exchange> exchanges = {
      MakeExchange(ParseServer(settings.server), EncodeFindPlayer(WireName(settings.name)))};
  QuerySocket socket;
  OpenSocket(socket);
  RunExchanges(socket, exchanges, TimingOf(settings));
  if (settings.json) {
    std::cout << PlayerFoundJson(exchanges[0]).dump() << "\n";
  } else {
    std::cout << PlayerFoundText(exchanges[0]);
  }
  return IsGoodPlayerFound(exchanges[0]) ? kAllAnswered : kSomeUnanswered;
}

// Texts are not answered: each is sent once, never repeated, since every
// copy would be shown.
int SendOnce(const Settings& settings, const Bytes& datagram, const char* what) {
  const Endpoint server = ParseServer(settings.server);
  QuerySocket socket;
  OpenSocket(socket);
  const bool sent = socket.Send(server, datagram);
  if (settings.json) {
    std::cout
        << nlohmann::json{{"server", EndpointText(server)}, {"sent", sent}, {"bytes", datagram.size()}}.dump()
        << "\n";
  } else {
    std::cout << EndpointText(server) << "  " << (sent ? "sent " : "could not send ") << what << " ("
              << datagram.size() << " bytes)\n";
  }
  return sent ? kAllAnswered : kSomeUnanswered;
}

int RunSay(const Settings& settings) {
  return SendOnce(settings, EncodeShowText(WireText(settings.text), settings.ifEnabled),
                  settings.ifEnabled ? "the text, to be shown if messages are on" : "the text");
}

int RunTell(const Settings& settings) {
  return SendOnce(settings, EncodeTextForPlayer(WireName(settings.name), WireText(settings.text)),
                  "the text for the player");
}

int Run(int argc, char** argv) {
  Settings settings;
  CLI::App app{"Asks game servers that run Korvane for their status and players, and sends them texts.",
               "korvane-query"};
  app.fallthrough();
  app.require_subcommand(1);
  app.add_flag("--json", settings.json, "one JSON object per server and line");
  app.add_option("--timeout", settings.timeoutSeconds, "seconds to wait for each answer (default 1)")
      ->check(CLI::Range(0.01, 60.0));
  app.add_option("--retries", settings.retries,
                 "tries after the first before a server counts as silent (default 2)")
      ->check(CLI::Range(0, 10));

  CLI::App* status =
      app.add_subcommand("status", "options, status and roster of each server, asked all at once");
  status->add_option("servers", settings.servers, "HOST:PORT of each server")->required();
  CLI::App* find = app.add_subcommand("find", "look a player up by name (names are case-sensitive)");
  find->add_option("server", settings.server, "HOST:PORT")->required();
  find->add_option("name", settings.name, "the player's name, at most 15 characters")->required();
  CLI::App* say = app.add_subcommand("say", "show a text on an instance");
  say->add_option("server", settings.server, "HOST:PORT")->required();
  say->add_option("text", settings.text, "at most 59 characters of ISO 8859-1")->required();
  say->add_flag("--if-enabled", settings.ifEnabled, "show it only where extension messages are on");
  CLI::App* tell = app.add_subcommand("tell", "show a text to one player of a server");
  tell->add_option("server", settings.server, "HOST:PORT")->required();
  tell->add_option("name", settings.name, "the player's name, at most 15 characters")->required();
  tell->add_option("text", settings.text, "at most 59 characters of ISO 8859-1")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::ParseError& error) {
    app.exit(error);
    return kBadUsage;
  }
  try {
    if (status->parsed()) return RunStatus(settings);
    if (find->parsed()) return RunFind(settings);
    if (say->parsed()) return RunSay(settings);
    return RunTell(settings);
  } catch (const InputError& error) {
    std::cerr << "korvane-query: " << error.message << "\n";
    return kBadUsage;
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "korvane-query: " << error.what() << "\n";
    return kSomeUnanswered;
  }
}
