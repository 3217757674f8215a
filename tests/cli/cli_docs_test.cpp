// The manual page and the bash completion of the veriviri command against the program itself:
// every command and option its help lists appears in the rendered manual page and in what the
// completion offers, and the completion offers recordings where a URI goes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli_run.h"
#include "support/test_util.h"

namespace {

using namespace veriviri::test;

// Standard output of a shell command, and whether it exited with 0.
std::string shell(const std::string &command, bool *ok = nullptr) {
  std::string text;
  if (FILE *p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) text.append(buf, n);
    const int status = pclose(p);
    if (ok != nullptr) *ok = status == 0;
  } else if (ok != nullptr) {
    *ok = false;
  }
  return text;
}

std::string quoted(const std::string &s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

bool have(const char *tool) {
  return shell(std::string("command -v ") + tool + " >/dev/null 2>&1 && echo yes") == "yes\n";
}

// The manual page as text: through man, groff or mandoc, whichever is installed, with the
// overstrikes of bold and underlined text taken out; without any of them, the words of the roff
// source (requests dropped, their arguments kept). Fails the test on a renderer's warning.
std::string rendered_manual() {
  const std::string page = quoted(VERIVIRI_MAN_PAGE);
  const std::string err = temp_path("man.err");
  std::string command;
  if (have("man")) {
    command = "LC_ALL=C MANWIDTH=120 man --warnings -l " + page;
  } else if (have("groff")) {
    command = "LC_ALL=C groff -man -Tascii -ww " + page;
  } else if (have("mandoc")) {
    command = "LC_ALL=C mandoc -Tascii -Wwarning " + page;
  }
  std::string text;
  if (command.empty()) {
    std::istringstream in(read_file(VERIVIRI_MAN_PAGE));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(".\\\"", 0) == 0) continue;
      if (line[0] == '.') line = line.substr(std::min(line.find(' '), line.size()));
      for (size_t at; (at = line.find("\\-")) != std::string::npos;) line.erase(at, 1);
      for (size_t at; (at = line.find("\\f")) != std::string::npos;) line.erase(at, 3);
      text += line + "\n";
    }
    return text;
  }
  bool ok = false;
  const std::string raw = shell(command + " 2>" + quoted(err), &ok);
  EXPECT_TRUE(ok) << command;
  EXPECT_EQ(read_file(err), "") << command;
  std::remove(err.c_str());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (i + 1 < raw.size() && raw[i + 1] == '\b') {
      ++i;  // "x\bx": the letter follows
    } else {
      text += raw[i];
    }
  }
  return text;
}

// What the completion offers for the words typed so far (the last one being completed), run in
// `dir`.
std::vector<std::string> complete(const std::vector<std::string> &words,
                                  const std::string &dir = ".") {
  std::string array;
  for (const std::string &w : words) array += " " + quoted(w);
  const std::string script = "cd " + quoted(dir) + " && source " +
                             quoted(VERIVIRI_BASH_COMPLETION) + " && COMP_WORDS=(" + array +
                             ") && COMP_CWORD=" + std::to_string(words.size() - 1) +
                             " && _veriviri && printf '%s\\n' \"${COMPREPLY[@]}\"";
  std::istringstream out(shell("bash -c " + quoted(script)));
  std::vector<std::string> offered;
  for (std::string line; std::getline(out, line);) {
    if (!line.empty()) offered.push_back(line);
  }
  return offered;
}

bool contains(const std::vector<std::string> &v, const std::string &s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The first words of the lines of one section ("Subcommands:", "Options:") of a help text.
std::vector<std::string> section_words(const std::string &help, const std::string &section) {
  std::vector<std::string> words;
  const size_t at = help.find("\n" + section + "\n");
  if (at == std::string::npos) return words;
  std::istringstream in(help.substr(at + section.size() + 2));
  for (std::string line; std::getline(in, line) && !line.empty();) {
    if (line.size() < 3 || line[0] != ' ' || line[2] == ' ') continue;  // a wrapped description
    std::istringstream ls(line);
    std::string word;
    ls >> word;
    words.push_back(word);
  }
  return words;
}

// Every command path ("list", "param get", ...) with the option names its help lists.
struct Command {
  std::vector<std::string> path;
  std::vector<std::string> options;
};

std::vector<Command> commands_of_help() {
  std::vector<Command> found;
  std::vector<std::vector<std::string>> todo;
  for (const std::string &c : section_words(run({"--help"}).out, "Subcommands:")) {
    todo.push_back({c});
  }
  while (!todo.empty()) {
    std::vector<std::string> path = todo.back();
    todo.pop_back();
    std::vector<std::string> args = path;
    args.push_back("--help");
    const std::string help = run(args).out;
    for (const std::string &sub : section_words(help, "Subcommands:")) {
      std::vector<std::string> deeper = path;
      deeper.push_back(sub);
      todo.push_back(deeper);
    }
    Command c{path, {}};
    for (const std::string &option : section_words(help, "Options:")) {
      // "-n,--frames" (the value's name follows after a space).
      std::stringstream names(option);
      for (std::string name; std::getline(names, name, ',');) {
        if (name.rfind("-", 0) == 0) c.options.push_back(name);
      }
    }
    found.push_back(c);
  }
  return found;
}

TEST(CliDocs, ManualAndCompletionCoverEveryCommandAndOption) {
  const std::string manual = rendered_manual();
  ASSERT_FALSE(manual.empty());
  for (const char *needle : {"NAME", "SYNOPSIS", "URIS", "usb://BUS:PORT", "eth://ID",
                             "file://PATH", "EXIT STATUS", "VERIVIRI_ETH_DISCOVERY_PORT",
                             "VERIVIRI_ETH_INTERFACES", "EXAMPLES", "--data-dir", "--verbose"}) {
    EXPECT_NE(manual.find(needle), std::string::npos) << needle;
  }
  // Every exit code of the help, each at the start of a line with the first word of its meaning.
  const std::string help = run({"--help"}).out;
  const size_t codes_at = help.find("Exit codes:\n");
  ASSERT_NE(codes_at, std::string::npos) << help;
  const std::string exit_status = manual.substr(manual.find("EXIT STATUS"));
  std::istringstream codes(help.substr(codes_at + 12));
  int listed = 0;
  for (std::string line; std::getline(codes, line) && !line.empty(); ++listed) {
    std::istringstream ls(line);
    std::string code, first;
    ls >> code >> first;
    EXPECT_TRUE(std::regex_search(exit_status, std::regex("\n\\s*" + code + "\\s+" + first)))
        << line;
  }
  EXPECT_EQ(listed, 6);

  const std::vector<Command> commands = commands_of_help();
  ASSERT_GE(commands.size(), 10u);  // the eight commands and their nested ones
  const std::vector<std::string> top = complete({"veriviri", ""});
  for (const Command &c : commands) {
    std::string joined;
    for (const std::string &w : c.path) joined += (joined.empty() ? "" : " ") + w;
    SCOPED_TRACE(joined);
    // The manual names each command by its whole path ("param get").
    EXPECT_NE(manual.find(joined), std::string::npos);
    // The completion offers the command where it may be typed...
    std::vector<std::string> words = {"veriviri"};
    words.insert(words.end(), c.path.begin(), c.path.end() - 1);
    words.push_back("");
    EXPECT_TRUE(contains(complete(words), c.path.back()));
    // ... and every one of its options after it (by one of its names).
    words.back() = c.path.back();
    words.push_back("-");
    const std::vector<std::string> offered = complete(words);
    for (const std::string &opt : c.options) {
      if (opt == "-h") continue;  // --help stands for both
      EXPECT_NE(manual.find(opt), std::string::npos) << opt;
      EXPECT_TRUE(contains(offered, opt)) << opt;
    }
  }
  EXPECT_TRUE(contains(top, "capture"));
}

TEST(CliDocs, CompletionOffersRecordingsNamesAndValues) {
  const std::string dir = temp_path("completion");
  mkdir(dir.c_str(), 0777);
  mkdir((dir + "/takes").c_str(), 0777);
  write_file(dir + "/walk.oni", "");
  write_file(dir + "/notes.txt", "");
  write_file(dir + "/two words.oni", "");
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> offered, not_offered;
  };
  const std::vector<Case> cases = {
      {{"veriviri", "info", ""}, {"walk.oni", "takes"}, {"notes.txt"}},
      {{"veriviri", "--log", "x.log", "capture", "w"}, {"walk.oni"}, {}},
      {{"veriviri", "capture", "walk.oni", "--record", ""}, {"walk.oni", "takes"}, {"notes.txt"}},
      {{"veriviri", "export", "walk.oni", "--out", ""}, {"takes"}, {"walk.oni"}},
      {{"veriviri", "info", "tw"}, {"two words.oni"}, {"two", "words.oni"}},
      {{"veriviri", "--log", "no"}, {"notes.txt"}, {}},
      {{"veriviri", "firmware", "usb://1:2", "9", "3", "tw"}, {"two words.oni"}, {"two"}},
      {{"veriviri", "ca"}, {"capture", "calib"}, {"list"}},
      {{"veriviri", "param", "get", "walk.oni", "mod"}, {"mod-freq"}, {"fps"}},
      {{"veriviri", "filter", "walk.oni", ""}, {"enable", "disable"}, {}},
      {{"veriviri", "filter", "walk.oni", "enable", "de"}, {"depth"}, {"hdr"}},
      {{"veriviri", "capture", "walk.oni", "--filter", "h"}, {"hdr"}, {"depth"}},
      {{"veriviri", "-"}, {"--log", "--data-dir", "--verbose", "--version"}, {"--json"}},
  };
  for (const Case &c : cases) {
    const std::vector<std::string> got = complete(c.words, dir);
    std::string typed;
    for (const std::string &w : c.words) typed += w + " ";
    for (const std::string &s : c.offered) EXPECT_TRUE(contains(got, s)) << typed << s;
    for (const std::string &s : c.not_offered) EXPECT_FALSE(contains(got, s)) << typed << s;
  }
  EXPECT_EQ(std::system(("rm -rf " + quoted(dir)).c_str()), 0);
}

}  // namespace
