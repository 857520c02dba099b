// The README as the tests read it: its code lines and inline code, and the
// words of a command line as a shell would pass them.
#pragma once

#include <string>
#include <vector>

namespace kestrova::testing {

// The text of the checkout's README.md.
std::string readme_text();

// One line of a code block (indented or fenced), with the headings it sits under.
struct CodeLine {
  std::string text;     // without the block's indentation
  std::string section;  // the nearest "## " heading, without the marks
  std::string heading;  // the nearest heading of any level
  int block = 0;        // counts the code blocks of the whole text, from 1
};
std::vector<CodeLine> code_lines(const std::string& markdown);

// Every inline code span outside code blocks, a span that crosses a line end
// read with a space there, as a reader sees it.
std::vector<std::string> inline_code(const std::string& markdown);

// The words of `line` as the shell passes them: the comment after an unquoted
// " #" left out, quotes removed, and leading NAME=value assignments dropped
// (they go to `assignments` when it is given).
std::vector<std::string> command_words(const std::string& line,
                                       std::vector<std::string>* assignments = nullptr);

}  // namespace kestrova::testing
