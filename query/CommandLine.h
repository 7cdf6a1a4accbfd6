// korvane-query's command line in its own words: the help it prints and
// the messages for a command line it cannot take, whatever the parser's
// own texts are.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

// The help of the program and of each command, wrapped to 80 columns:
// every option with the form of its value (SECONDS, N, text|json) and its
// description, which states its default and its limits.
std::shared_ptr<CLI::FormatterBase> HelpFormatter();

// What is wrong with a command line the parser refused, as one sentence of
// the tool's own (without "korvane-query: "); app is the program's.
std::string UsageMessage(const CLI::App& app, const CLI::ParseError& error);

// A transform for an option of an enum whose values are 0, 1, ... in the
// order of words: the word becomes its number. Only the words are taken,
// never the numbers themselves.
CLI::Validator Words(const std::vector<std::string>& words);

// A whole number from least to most.
CLI::Validator WholeNumber(long long least, long long most);

// The form of an option's value in help and messages: "SECONDS", "N",
// "text|json", or empty for a flag.
std::string ValueForm(const CLI::Option& option);
