/*
 * Drives parse_args through a helper that adds a program name and captures both output streams. It
 * then checks the kind of each outcome, the fields of parsed arguments, the help and version
 * texts, and UTF-8 validation. An outcome is Args, an ExitRequest after help or version output, or
 * an Error. A missing configuration is its own error kind, and every other failure carries one
 * generic message; exit outcomes write only to the output stream and failures only to the error
 * stream.
 */
#include "registry/cli/args.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace tessalume::cli {
namespace {

struct Parsed {
    ParseOutcome outcome;
    std::string out, err;
};

Parsed parse(std::vector<std::string> words) {
    // parse_args treats the words as a full argv, so the first word is taken as the program name
    // and must be supplied here.
    words.insert(words.begin(), "/usr/bin/tessalume");
    std::ostringstream out, err;
    ParseOutcome r = parse_args(words, out, err);
    return {std::move(r), out.str(), err.str()};
}

enum class Kind { Parsed, Exit, Failed, Missing };

// For any error other than MissingConfig this also checks the one generic failure message, so a
// different error text fails even when the kind matches.
Kind kind_of(const ParseOutcome& r) {
    if (std::holds_alternative<Args>(r)) return Kind::Parsed;
    if (std::holds_alternative<ExitRequest>(r)) return Kind::Exit;
    const Error& e = std::get<Error>(r);
    if (e.is<Error::MissingConfig>()) return Kind::Missing;
    EXPECT_EQ(e.to_string(), "Other error: Failed to parse command-line arguments");
    return Kind::Failed;
}

TEST(ParseArgs, OutcomeKinds) {
    struct Case { std::vector<std::string> argv; Kind kind; };
    // Global options must come before a subcommand: -c or -v after list fails. A version or help
    // request ends with Exit wherever it appears. Each of -c, -v and -o may be given once, and -c
    // and -o need a non-empty value. jsonl parses, while JSONL, json and non-UTF-8 values fail.
    // With neither a config nor a subcommand the outcome is MissingConfig.
    const Case cases[] = {
        {{}, Kind::Missing},
        {{"-v"}, Kind::Missing},
        {{"--output-format", "jsonl"}, Kind::Missing},
        {{"-c", "a.toml"}, Kind::Parsed},
        {{"--config=a.toml", "--progress-file", "p.jsonl"}, Kind::Parsed},
        {{"--output-format", "JSONL"}, Kind::Failed},
        {{"--output-format", "json"}, Kind::Failed},
        {{"--output-format", "\xff"}, Kind::Failed},
        {{"-c", "a", "-c", "b"}, Kind::Failed},
        {{"-v", "-v", "-c", "a"}, Kind::Failed},
        {{"--verbose=false", "-c", "a"}, Kind::Failed},
        {{"-c", ""}, Kind::Failed},
        {{"-c"}, Kind::Failed},
        {{"a.toml"}, Kind::Failed},
        {{"--conf", "a.toml"}, Kind::Failed},
        {{"LIST", "all"}, Kind::Failed},
        {{"generate-config"}, Kind::Parsed},
        {{"generate-config", "-o", "x/y.toml"}, Kind::Parsed},
        {{"generate-config", "-o", "a", "-o", "b"}, Kind::Failed},
        {{"generate-config", "-o", ""}, Kind::Failed},
        {{"new-plugin", "--name", "heat"}, Kind::Parsed},
        {{"new-plugin", "--name", ""}, Kind::Parsed},
        {{"new-plugin"}, Kind::Failed},
        {{"new-plugin", "-o", "dir"}, Kind::Failed},
        {{"new-plugin", "-n", "a\xc3"}, Kind::Failed},
        {{"validate-config"}, Kind::Failed},
        {{"check-abi"}, Kind::Failed},
        {{"list-abi"}, Kind::Parsed},
        {{"list"}, Kind::Failed},
        {{"list", "all", "more"}, Kind::Failed},
        {{"list", "everything"}, Kind::Failed},
        {{"list", "plugins"}, Kind::Parsed},
        {{"-c", "a", "list", "solvers"}, Kind::Parsed},
        {{"list", "-c", "a", "solvers"}, Kind::Failed},
        {{"list", "all", "-v"}, Kind::Failed},
        {{"--version"}, Kind::Exit},
        {{"-V"}, Kind::Exit},
        {{"list", "-V"}, Kind::Exit},
        {{"list", "all", "--version"}, Kind::Exit},
        {{"validate-config", "-V"}, Kind::Exit},
        {{"--help"}, Kind::Exit},
        {{"-h"}, Kind::Exit},
        {{"help"}, Kind::Exit},
        {{"help", "list"}, Kind::Exit},
        {{"help", "list", "all"}, Kind::Exit},
        {{"list", "help"}, Kind::Exit},
        {{"help", "nothing"}, Kind::Failed},
        {{"new-plugin", "-h"}, Kind::Exit},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& w : c.argv) joined += "[" + w + "]";
        SCOPED_TRACE(joined);
        Parsed p = parse(c.argv);
        EXPECT_EQ(kind_of(p.outcome), c.kind);
        // Help and version output goes to the output stream only.
        if (c.kind == Kind::Exit) {
            EXPECT_FALSE(p.out.empty());
            EXPECT_TRUE(p.err.empty());
        }
        // A parse failure prints its message only to the error stream.
        if (c.kind == Kind::Failed) {
            EXPECT_TRUE(p.out.empty());
            EXPECT_FALSE(p.err.empty());
        }
        // A missing configuration is silent on both streams; the error's path is checked here only
        // by its length.
        if (c.kind == Kind::Missing) {
            EXPECT_TRUE(p.out.empty() && p.err.empty());
            EXPECT_EQ(std::get<Error>(p.outcome).get_if<Error::MissingConfig>()->path.size(), 136u);
        }
    }
}

// With only -c given, verbose is off, the output mode is Text and neither a progress file nor a
// command is set.
TEST(ParseArgs, RecordFields) {
    {
        Args a = std::get<Args>(parse({"-c", "a.toml"}).outcome);
        EXPECT_EQ(a.config, std::filesystem::path("a.toml"));
        EXPECT_FALSE(a.verbose);
        EXPECT_EQ(a.output_format, OutputMode::Text);
        EXPECT_FALSE(a.progress_file || a.command);
    }
    {
        Args a = std::get<Args>(parse({"--verbose", "--output-format", "jsonl", "--progress-file", "p", "-c", "x"}).outcome);
        EXPECT_TRUE(a.verbose);
        EXPECT_EQ(a.output_format, OutputMode::Jsonl);
        EXPECT_EQ(a.progress_file, std::filesystem::path("p"));
    }
    {
        // A -c before the subcommand fills the top-level config, while "list solvers" becomes the
        // command.
        Args a = std::get<Args>(parse({"-c", "a", "list", "solvers"}).outcome);
        EXPECT_EQ(a.config, std::filesystem::path("a"));
        EXPECT_EQ(std::get<command::List>(*a.command).command, ListCommand::Solvers);
    }
    // Without -o, generate-config writes to config.toml; --output is the long form of -o.
    EXPECT_EQ(std::get<command::GenerateConfig>(*std::get<Args>(parse({"generate-config"}).outcome).command).output,
              std::filesystem::path("config.toml"));
    EXPECT_EQ(std::get<command::GenerateConfig>(*std::get<Args>(parse({"generate-config", "--output", "o/c.toml"}).outcome).command).output,
              std::filesystem::path("o/c.toml"));
    {
        // A non-ASCII UTF-8 name passes through unchanged, and output stays empty unless -o is
        // given.
        auto np = std::get<command::NewPlugin>(*std::get<Args>(parse({"new-plugin", "--name", "wärme"}).outcome).command);
        EXPECT_EQ(np.name, "wärme");
        EXPECT_FALSE(np.output);
        np = std::get<command::NewPlugin>(*std::get<Args>(parse({"new-plugin", "-n", "a", "-o", "d"}).outcome).command);
        EXPECT_EQ(np.output, std::filesystem::path("d"));
    }
    EXPECT_EQ(std::get<command::CheckAbi>(*std::get<Args>(parse({"check-abi", "-p", "x.dll"}).outcome).command).plugin,
              std::filesystem::path("x.dll"));
    EXPECT_EQ(std::get<command::ValidateConfig>(*std::get<Args>(parse({"validate-config", "--config", "c"}).outcome).command).config,
              std::filesystem::path("c"));
    struct L { const char* word; ListCommand cmd; };
    for (L l : {L{"all", ListCommand::All}, L{"solvers", ListCommand::Solvers}, L{"properties", ListCommand::Properties},
                L{"utilities", ListCommand::Utilities}, L{"plugins", ListCommand::Plugins}}) {
        EXPECT_EQ(std::get<command::List>(*std::get<Args>(parse({"list", l.word}).outcome).command).command, l.cmd);
    }
}

// --version prints exactly one name-and-version line; -V after a subcommand still prints the
// version.
TEST(ParseArgs, HelpAndVersionTexts) {
    EXPECT_EQ(parse({"--version"}).out, "tessalume 0.1.0\n");
    EXPECT_NE(parse({"list", "all", "-V"}).out.find("0.1.0"), std::string::npos);

    const std::string top = parse({"--help"}).out;
    EXPECT_NE(top.find("A plugin-based field simulation framework"), std::string::npos);
    EXPECT_NE(top.find("EXECUTION MODES:\n1. Direct plugin execution:"), std::string::npos);
    EXPECT_NE(top.find("Structured JSONL progress events on stdout"), std::string::npos);
    EXPECT_NE(top.find("validate-config"), std::string::npos);
    // Only --help includes the long section about JSONL progress events; -h and help print the
    // same shorter text.
    EXPECT_EQ(parse({"-h"}).out.find("Structured JSONL progress events on stdout"), std::string::npos);
    EXPECT_EQ(parse({"help"}).out, parse({"-h"}).out);

    const std::string list_help = parse({"help", "list"}).out;
    EXPECT_NE(list_help.find("List various types of plugins and resources"), std::string::npos);
    EXPECT_NE(list_help.find("List all available built-in plugins"), std::string::npos);
    // "list help" and "help list" print the same subcommand help.
    EXPECT_EQ(parse({"list", "help"}).out, list_help);
    // `list` alone shows the same help, as a failure on the error stream.
    EXPECT_EQ(parse({"list"}).err, list_help);
}

TEST(Utf8, Validation) {
    // An empty string counts as valid, and the mixed string with multi-byte characters is
    // accepted; every string in the bad list must be rejected.
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("wärme_1 \xF0\x9F\x98\x80"));
    for (const char* bad : {"\xff", "\xc3", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"})
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
}

}  // namespace
}  // namespace tessalume::cli
