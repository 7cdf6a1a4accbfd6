/*
 * Words the help and the error messages of a CLI11 command line made of a program and its
 * commands. HelpFormatter supplies the help pages, built from the options and commands the app
 * declares. UsageMessage picks a rewording by the class of the parse error, and fills it from the
 * app or from the parser's own text; it needs the app as the failed parse left it, to see which
 * command was named and which options were given. Both use ValueForm, so a value has the same name
 * in help and in messages.
 */
#include "CommandLine.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <regex>

#include "TextCodec.h"

namespace {

constexpr size_t kWidth = 80;
// The column, counted from 0, where the descriptions of a table begin.
constexpr size_t kNameColumn = 28;

// The words of text wrapped to lines of at most kWidth columns, every line
// indented by indent and the first one starting at column start.
std::string Wrapped(const std::string& text, size_t indent, size_t start) {
  std::string out;
  size_t column = start;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && text[at] == ' ') ++at;
    size_t end = at;
    while (end < text.size() && text[end] != ' ') ++end;
    if (end == at) break;
    const std::string word = text.substr(at, end - at);
    // The 1 is the space before the word: at column 75 a word of 4 letters just fits in 80, one of
    // 5 wraps. A line that holds no word yet takes any word, so an overlong one stands unbroken on
    // its own line.
    if (column > indent && column + 1 + word.size() > kWidth) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
    } else if (column > indent) {
      out += ' ';
      ++column;
    } else if (column < indent) {
      // Happens only before the first word, when the text starts left of the indent: after a name
      // that ends at column 12, 16 spaces lead to column 28.
      out += std::string(indent - column, ' ');
      column = indent;
    }
    out += word;
    column += word.size();
    at = end;
  }
  return out + "\n";
}

// One entry of a table: its name in the first column (a long one on a line
// of its own), its description wrapped beside it.
std::string Entry(const std::string& name, const std::string& description) {
  std::string line = "  " + name;
  if (description.empty()) return line + "\n";
  // At least two spaces stay between name and description: with the two in front, a name of 24
  // characters still shares the line and one of 25 does not.
  if (line.size() + 2 > kNameColumn) return line + "\n" + Wrapped(description, kNameColumn, 0);
  return line + Wrapped(description, kNameColumn, line.size());
}

std::string Upper(std::string text) {
  // The cast matters: toupper is undefined for the negative values that a plain char can have.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A positional argument as help and messages show it: SERVERS..., NAME.
std::string PositionalForm(const CLI::Option& option) {
  const std::string name = Upper(option.get_name());
  // An argument that takes more than one item gets the dots.
  return option.get_items_expected_max() > 1 ? name + "..." : name;
}

// How an option or argument is written: "--listen ADDRESS:PORT", "NAME".
std::string Written(const CLI::Option& option) {
  if (!option.nonpositional()) return PositionalForm(option);
  const std::string form = ValueForm(option);
  return option.get_name() + (form.empty() ? "" : " " + form);
}

bool IsHelpOrVersion(const CLI::Option& option) {
  return option.check_name("--help") || option.check_name("--version");
}

// The command line of one command, as its usage line shows it.
std::string UsageOf(const CLI::App& command) {
  if (command.get_parent() == nullptr) return command.get_name() + " [OPTIONS] COMMAND ...";
  // Positional arguments come first, optional ones in brackets, then the required options, then
  // one bracket for all the rest: "prog [OPTIONS] get NAME --out FILE [get OPTIONS]".
  std::string usage = command.get_parent()->get_name() + " [OPTIONS] " + command.get_name();
  for (const CLI::Option* option : command.get_options()) {
    if (option->nonpositional()) continue;
    usage += " " + (option->get_required() ? PositionalForm(*option) : "[" + PositionalForm(*option) + "]");
  }
  for (const CLI::Option* option : command.get_options()) {
    if (option->nonpositional() && option->get_required()) usage += " " + Written(*option);
  }
  bool more = false;
  for (const CLI::Option* option : command.get_options()) {
    // Help and version do not count, so a command with no other optional options gets no closing
    // bracket.
    more = more || (option->nonpositional() && !option->get_required() && !IsHelpOrVersion(*option));
  }
  return more ? usage + " [" + command.get_name() + " OPTIONS]" : usage;
}

std::string OptionNames(const CLI::Option& option) {
  std::string names;
  // The parser keeps names without dashes, so they are put back here, short names first: "-l,
  // --listen".
  for (const std::string& name : option.get_snames()) names += (names.empty() ? "-" : ", -") + name;
  for (const std::string& name : option.get_lnames()) names += (names.empty() ? "--" : ", --") + name;
  return names;
}

// Knows two levels, the program and its commands: an app without a parent gets the program's page,
// any other a command's page that refers to its parent for the shared options.
class Formatter : public CLI::FormatterBase {
 public:
  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
    const bool top = app->get_parent() == nullptr;
    const CLI::App* program = top ? app : app->get_parent();
    // Start and indent are equal, so the first line gets no spaces and the later ones hang by two.
    std::string out = Wrapped(
        (top ? app->get_name() : program->get_name() + " " + app->get_name()) + ": " + app->get_description(),
        2, 2);
    // 7 is the width of "Usage: ", so wrapped lines align with the text after it.
    out += "\nUsage: " + Wrapped(UsageOf(*app), 7, 7);
    if (top) out += "       " + app->get_name() + " COMMAND --help   (a command's own options)\n";
    std::string arguments;
    // Arguments and options share one list in the parser, so it is walked once for each section.
    // The entries are gathered before the heading, which is left out when there are none.
    for (const CLI::Option* option : app->get_options()) {
      if (!option->nonpositional()) arguments += Entry(PositionalForm(*option), option->get_description());
    }
    if (!arguments.empty()) out += "\nArguments:\n" + arguments;
    if (top) {
      out += "\nCommands:\n";
      // The empty filter asks for all the declared commands; without an argument the call would
      // give those that were parsed.
      for (const CLI::App* command : app->get_subcommands({})) {
        out += Entry(command->get_name(), command->get_description());
      }
    }
    std::string options;
    for (const CLI::Option* option : app->get_options()) {
      if (!option->nonpositional()) continue;
      const std::string form = ValueForm(*option);
      options += Entry(OptionNames(*option) + (form.empty() ? "" : " " + form), option->get_description());
    }
    if (!options.empty()) {
      out += top ? "\nOptions, before or after the command:\n" : "\nOptions of " + app->get_name() + ":\n";
      out += options;
    }
    if (!top)
      out +=
          "\nThe options that " + program->get_name() + " --help lists go before or after the command too.\n";
    const std::string footer = app->get_footer();
    if (!footer.empty()) out += "\n" + Wrapped(footer, 0, 0);
    return out;
  }
};

// Text that the user typed goes through EscapeForTerminal before a message shows it.
std::string Quoted(const std::string& text) { return "\"" + EscapeForTerminal(text) + "\""; }

// The deepest command that the command line named, or the program.
const CLI::App* NamedCommand(const CLI::App& app) {
  const CLI::App* command = &app;
  for (;;) {
    // Goes down one level at a time; when several commands of a level were parsed, the first is
    // followed.
    const std::vector<const CLI::App*> named =
        command->get_subcommands([](const CLI::App* sub) { return sub->parsed(); });
    if (named.empty()) return command;
    command = named.front();
  }
}

std::string CommandWords(const CLI::App& command) {
  return command.get_parent() == nullptr ? command.get_name()
                                         : command.get_parent()->get_name() + " " + command.get_name();
}

// "a, b or c".
std::string WordList(const std::vector<std::string>& words) {
  std::string list;
  for (size_t i = 0; i < words.size(); ++i) {
    // Three words give "a, b or c", two "a or b", and one stands alone.
    if (i > 0) list += i + 1 == words.size() ? " or " : ", ";
    list += words[i];
  }
  return list;
}

std::string CommandList(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* command : app.get_subcommands({})) names.push_back(command->get_name());
  return WordList(names);
}

// The option of the program or of the named command that a name (as the
// parser writes it in a message) stands for.
const CLI::Option* OptionNamed(const CLI::App& app, const std::string& name) {
  // Searches from the named command up to the program, so a command's own option wins over one of
  // the same name above it.
  for (const CLI::App* command = NamedCommand(app); command != nullptr; command = command->get_parent()) {
    for (const CLI::Option* option : command->get_options()) {
      if (option->get_name() == name || option->check_name(name)) return option;
    }
  }
  return nullptr;
}

// The part of a parser's message after "NAME: ", and NAME.
bool SplitAtName(const std::string& message, std::string* name, std::string* rest) {
  // Splits at the first ": ", so a later one stays in rest. Without one, both outputs are left as
  // they were.
  const size_t colon = message.find(": ");
  if (colon == std::string::npos) return false;
  *name = message.substr(0, colon);
  *rest = message.substr(colon + 2);
  return true;
}

std::string RequiredMessage(const CLI::App& app) {
  const CLI::App* command = NamedCommand(app);
  // A missing command is reported before any missing option of the program.
  if (command == &app) return "name a command: " + CommandList(app);
  for (const CLI::Option* option : command->get_options()) {
    // Names the first required option or argument, in the order of declaration, that the command
    // line did not give.
    if (option->get_required() && option->count() == 0) {
      return command->get_name() + " needs " + Written(*option) + " (usage: " + UsageOf(*command) + ")";
    }
  }
  return command->get_name() + " is missing an argument (usage: " + UsageOf(*command) + ")";
}

std::string ExtrasMessage(const CLI::App& app) {
  const CLI::App* command = NamedCommand(app);
  // true gathers the leftovers of the commands as well as the program's own.
  std::vector<std::string> extras = app.remaining(true);
  if (extras.empty()) return "the command line has more than " + CommandWords(*command) + " takes";
  const std::string& first = extras.front();
  // Only something like "-x" or "--foo" is taken for a mistyped option. A lone "-" and a negative
  // number such as "-5" are surplus values.
  if (first.size() > 1 && first[0] == '-' && !(first[1] >= '0' && first[1] <= '9')) {
    const std::string where = command == &app ? std::string() : " or of " + command->get_name();
    return Quoted(first) + " is no option of " + app.get_name() + where + " (" + CommandWords(*command) +
           " --help lists them)";
  }
  return Quoted(first) + " is more than " + CommandWords(*command) + " takes (usage: " + UsageOf(*command) +
         ")";
}

// A value that is not what the option takes, in the words of its form.
std::string BadValueMessage(const CLI::App& app, const std::string& name, const std::string& value) {
  // The parser's name may match no option; the message then says "a value it takes".
  const CLI::Option* option = OptionNamed(app, name);
  const std::string form = option != nullptr ? ValueForm(*option) : std::string();
  return name + ": " + Quoted(value) + " is not " + (form.empty() ? "a value it takes" : "a " + form);
}

std::string ValidationMessage(const CLI::App& app, const std::string& message) {
  std::string name;
  std::string rest;
  if (!SplitAtName(message, &name, &rest)) return message;
  // These patterns follow the parser's wording: "--port: Value 70000 not in range 1 to 65535"
  // becomes --port: "70000" is not a whole number from 1 to 65535. A text that fits neither
  // pattern keeps its own words after the name, as those of Words and WholeNumber do.
  static const std::regex range("Value (.*) not in range (\\S+) to (\\S+)");
  std::smatch match;
  if (std::regex_match(rest, match, range)) {
    return name + ": " + Quoted(match[1]) + " is not a whole number from " + match[2].str() + " to " +
           match[3].str();
  }
  static const std::regex member("(.*) not in \\{.*\\}");
  if (std::regex_match(rest, match, member)) return BadValueMessage(app, name, match[1]);
  return name + ": " + rest;
}

std::string MismatchMessage(const CLI::App& app, const std::string& message) {
  static const std::regex flagValue("(\\S+) was given a disallowed flag override");
  std::smatch match;
  if (std::regex_match(message, match, flagValue)) {
    // The parser names the flag without its dashes here.
    const std::string flag = match[1];
    // "v" becomes "-v" and "quiet" becomes "--quiet"; the pattern needs at least one character, so
    // flag[0] exists.
    return (flag[0] == '-' ? "" : flag.size() == 1 ? "-" : "--") + flag + " takes no value";
  }
  std::string name;
  std::string rest;
  if (!SplitAtName(message, &name, &rest)) return message;
  // The parser's "At Most" text means too many values. Other mismatches are told apart by the
  // option: a flag was given a value, anything else lacks one.
  if (rest.rfind("At Most ", 0) == 0) return name + " is given more than once: give it once";
  const CLI::Option* option = OptionNamed(app, name);
  if (option != nullptr && ValueForm(*option).empty()) return name + " takes no value";
  return name + " needs a value" + (option != nullptr ? " (" + Written(*option) + ")" : std::string());
}

}  // namespace

std::shared_ptr<CLI::FormatterBase> HelpFormatter() { return std::make_shared<Formatter>(); }

// What stands for the value in help and messages, empty for a flag, which callers use to recognise
// one. A text set on the option comes before anything derived from its type.
std::string ValueForm(const CLI::Option& option) {
  if (option.get_expected_max() == 0) return std::string();  // a flag
  if (!option.get_option_text().empty()) return option.get_option_text();
  // The parser's own name of the type: INT, FLOAT, TEXT, or ENUM with its
  // words, then its checks.
  const std::string type = option.get_type_name();
  static const std::regex words("\\{([^}]*)\\}");
  std::smatch match;
  // The search finds the first list in braces, the one with the words.
  if (type.rfind("ENUM", 0) == 0 && std::regex_search(type, match, words)) {
    std::string form;
    const std::string list = match[1];
    // Keeps what stands before "->" in each item, so "fast->0,slow->1" gives "fast|slow". The <=
    // lets the last item through: after it, at is one past the size and the loop ends.
    for (size_t at = 0; at <= list.size();) {
      size_t end = list.find(',', at);
      if (end == std::string::npos) end = list.size();
      const std::string word = list.substr(at, end - at);
      form += (form.empty() ? "" : "|") + word.substr(0, word.find("->"));
      at = end + 1;
    }
    return form;
  }
  // find_first_of stops at a colon or a space, whichever comes first, so checks added after the
  // type are cut off: "INT:POSITIVE" gives "INT".
  const std::string kind = type.substr(0, type.find_first_of(": "));
  if (kind == "INT" || kind == "UINT") return "N";
  if (kind == "FLOAT") return "NUMBER";
  return "VALUE";
}

// A conversion error whose text does not fit its pattern falls through to the tests of the text
// below, and what fits none of them is passed on in the parser's words.
std::string UsageMessage(const CLI::App& app, const CLI::ParseError& error) {
  const std::string message = error.what();
  if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) return RequiredMessage(app);
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) return ExtrasMessage(app);
  if (dynamic_cast<const CLI::ValidationError*>(&error) != nullptr) return ValidationMessage(app, message);
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) return MismatchMessage(app, message);
  if (dynamic_cast<const CLI::ConversionError*>(&error) != nullptr) {
    static const std::regex conversion("Could not convert: (\\S+) = (.*)");
    std::smatch match;
    if (std::regex_match(message, match, conversion)) return BadValueMessage(app, match[1], match[2]);
  }
  // These two are known by their text, not by their class.
  static const std::regex excludes("(\\S+) excludes (\\S+)");
  static const std::regex needs("(\\S+) requires (\\S+)");
  std::smatch match;
  if (std::regex_match(message, match, excludes)) {
    return match[1].str() + " and " + match[2].str() + " cannot be used together";
  }
  if (std::regex_match(message, match, needs)) return match[1].str() + " needs " + match[2].str() + " too";
  return "the command line cannot be read: " + message;
}


// Accepts one of the words, in exactly that case, and replaces it by its index, so the option must
// be bound to something that reads a number: with "json" and "csv", "csv" is stored as 1. The
// lambda holds copies, as it outlives this call.
CLI::Validator Words(const std::vector<std::string>& words) {
  const std::string list = WordList(words);
  return CLI::Validator(
      [words, list](std::string& text) -> std::string {
        for (size_t i = 0; i < words.size(); ++i) {
          if (text == words[i]) {
            text = std::to_string(i);
            // An empty string tells the parser that the value is good.
            return std::string();
          }
        }
        return Quoted(text) + " is not " + list;
      },
      "");
}

// Accepts a decimal number from least to most, both included, and leaves the text as typed for the
// parser to convert.
CLI::Validator WholeNumber(long long least, long long most) {
  return CLI::Validator(
      [least, most](std::string& text) -> std::string {
        char* end = nullptr;
        // strtoll sets errno when a number overflows but does not clear it on success, so an old
        // error would refuse a good number.
        errno = 0;
        const long long value = std::strtoll(text.c_str(), &end, 10);
        // strtoll would skip leading spaces and take a "+"; the first character has to be a digit
        // or a minus with something after it.
        const bool digits = !text.empty() && (std::isdigit(static_cast<unsigned char>(text[0])) ||
                                              (text[0] == '-' && text.size() > 1));
        // end is where reading stopped: "5x" stops at the x, and "-x" at its very start, so
        // neither reaches the closing zero.
        if (!digits || *end != '\0' || errno != 0 || value < least || value > most) {
          return Quoted(text) + " is not a whole number from " + std::to_string(least) + " to " +
                 std::to_string(most);
        }
        return std::string();
      },
      "");
}
