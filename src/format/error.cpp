/*
 * Builds TarnwickError values for each Kind and renders them for users. Each factory stores its
 * text; integrity_check also stores the text that was found, and only the io overloads record an
 * errno. display() puts a label in front of the text by kind and appends any place attached with
 * at().
 */
#include "format/error.h"

#include <cstring>

namespace tarnwick {

TarnwickError TarnwickError::io(int os_errno) {
  char buffer[256];
  // GNU strerror_r returns the message, possibly not in buffer.
  const char* description = strerror_r(os_errno, buffer, sizeof buffer);
  // With GNU strerror_r, errno 2 gives "No such file or directory (os error 2)".
  return TarnwickError(Kind::Io,
                       std::string(description) + " (os error " + std::to_string(os_errno) + ")",
                       {}, os_errno);
}

// The caller's text replaces the system description and no " (os error N)" suffix is added, but
// the errno is still kept for os_errno().
TarnwickError TarnwickError::io(int os_errno, std::string text) {
  return TarnwickError(Kind::Io, std::move(text), {}, os_errno);
}

TarnwickError TarnwickError::serialization(std::string text) {
  return TarnwickError(Kind::Serialization, std::move(text));
}
TarnwickError TarnwickError::compression(std::string text) {
  return TarnwickError(Kind::Compression, std::move(text));
}
TarnwickError TarnwickError::checkpoint_not_found(std::string text) {
  return TarnwickError(Kind::CheckpointNotFound, std::move(text));
}
TarnwickError TarnwickError::integrity_check(std::string expected, std::string got) {
  // expected goes into text_ and got into got_; display() then reads "Integrity check failed:
  // expected X, got Y".
  return TarnwickError(Kind::IntegrityCheck, std::move(expected), std::move(got));
}
TarnwickError TarnwickError::delta(std::string text) {
  return TarnwickError(Kind::Delta, std::move(text));
}
TarnwickError TarnwickError::storage(std::string text) {
  return TarnwickError(Kind::Storage, std::move(text));
}
TarnwickError TarnwickError::invalid_config(std::string text) {
  return TarnwickError(Kind::InvalidConfig, std::move(text));
}

// Takes an rvalue so it chains onto a freshly made error, as in
// Err(TarnwickError::delta("x").at("rank 3")). Once a place is set, later calls leave it
// unchanged.
TarnwickError TarnwickError::at(std::string where) && {
  if (where_.empty()) where_ = std::move(where);
  return std::move(*this);
}

namespace {

std::string kind_and_text(TarnwickError::Kind kind, const std::string& text, const std::string& got) {
  using Kind = TarnwickError::Kind;
  switch (kind) {
    case Kind::Io: return "IO error: " + text;
    case Kind::Serialization: return "Serialization error: " + text;
    case Kind::Compression: return "Compression error: " + text;
    case Kind::CheckpointNotFound: return "Checkpoint not found: " + text;
    case Kind::IntegrityCheck: return "Integrity check failed: expected " + text + ", got " + got;
    case Kind::Delta: return "Delta error: " + text;
    case Kind::Storage: return "Storage backend error: " + text;
    case Kind::InvalidConfig: return "Invalid configuration: " + text;
  }
  // Reached only for a value outside the enumerators; the text is then returned without a label.
  return text;
}

}  // namespace

// Kind Delta with text "base missing" and place "rank 0" shows as "Delta error: base missing (rank
// 0)".
std::string TarnwickError::display() const {
  std::string shown = kind_and_text(kind_, text_, got_);
  if (!where_.empty()) shown += " (" + where_ + ")";
  return shown;
}

}  // namespace tarnwick
