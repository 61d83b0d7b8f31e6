// bounded_text.h - comparisons and copies of the fixed text fields of the
// linked-set records and of received messages.
// Owns: nothing; inline helpers.
// Threads: pure functions over caller-owned buffers; any thread.
// Errors: none. A field without a NUL inside its size is read up to its
//         size; a copy is always cut to fit and terminated.
//
// Record texts are terminated by the setup, but a record's address can be
// rewritten from the wire and message texts come from anyone: nothing here
// reads past a field or writes past its destination.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace tarvex::linked {

// Length of the text in a field of N bytes (N when it has no NUL).
template <size_t N>
size_t FieldLength(const char (&field)[N]) {
  return strnlen(field, N);
}

template <size_t N>
bool FieldEmpty(const char (&field)[N]) {
  return field[0] == '\0';
}

// True when the field holds exactly `text` (a terminated text).
template <size_t N>
bool FieldIs(const char (&field)[N], const char* text) {
  const size_t n = strnlen(field, N);
  return text != nullptr && strlen(text) == n && memcmp(field, text, n) == 0;
}

// True when two fields hold the same text.
template <size_t N, size_t M>
bool FieldsEqual(const char (&a)[N], const char (&b)[M]) {
  const size_t n = strnlen(a, N);
  return n == strnlen(b, M) && memcmp(a, b, n) == 0;
}

// Copies `text` into the field, cut to N - 1 characters and terminated.
// Returns false when the text had to be cut.
template <size_t N>
bool SetField(char (&field)[N], const char* text) {
  const size_t n = text != nullptr ? strnlen(text, N) : 0;
  const size_t used = n < N ? n : N - 1;
  if (used > 0) memcpy(field, text, used);
  memset(field + used, 0, N - used);
  return n < N;
}

// The text of a field as a string (up to its NUL, or all N bytes).
template <size_t N>
std::string FieldString(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

// A terminated copy of a field for logging and for calls that take a C
// text (N + 1 bytes, so a full field keeps all its characters).
template <size_t N>
struct FieldText {
  explicit FieldText(const char (&field)[N]) {
    const size_t n = strnlen(field, N);
    memcpy(text, field, n);
    text[n] = '\0';
  }
  const char* c_str() const { return text; }
  char text[N + 1];
};

}  // namespace tarvex::linked
