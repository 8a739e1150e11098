// The words of one MPD command line, and the text that goes back: values
// are never quoted in replies, so a line feed inside one is the one thing
// that must not reach a client, and clients expect UTF-8.
#pragma once

#include <string>
#include <vector>

// Splits a command line into its words.  A word is either unquoted (no
// blanks, no quotes) or in double quotes, where a backslash takes the next
// character as it is.  False with the reason in error.
bool split_words(const std::string& line, std::vector<std::string>& words, std::string& error);

// Quotes a word so that split_words gives it back (what clients send).
std::string quote_word(const std::string& word);

// The text as valid UTF-8 (bytes that are not are taken as Latin-1), with
// line feeds and carriage returns made blanks.
std::string reply_text(const std::string& text);

// Letters folded to lower case, ASCII and the Latin-1 range of UTF-8, for
// the case-blind search.
std::string fold_case(const std::string& text);
