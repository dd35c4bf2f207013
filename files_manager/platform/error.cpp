// The error chain: its long form, its details and the system's errno text.
#include "platform/error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace fileherd::platform {

Error::Error(std::string message) { chain_.push_back(std::move(message)); }

Error Error::from_errno(int errnum) {
  Error e(std::strerror(errnum));
  e.os_error_ = errnum;
  return e;
}

Error Error::from_error_code(const std::error_code& ec) { return Error(ec.message()); }

Error Error::with_context(std::string message, Error cause) {
  Error e(std::move(message));
  e.os_error_ = cause.os_error_;
  e.chain_.insert(e.chain_.end(), std::make_move_iterator(cause.chain_.begin()),
                  std::make_move_iterator(cause.chain_.end()));
  e.details_ = std::move(cause.details_);
  return e;
}

Error Error::detail(std::string key, std::string text) && {
  for (const Detail& d : details_)
    if (d.key == key) return std::move(*this);
  details_.push_back(Detail{std::move(key), std::move(text), std::nullopt});
  return std::move(*this);
}

Error Error::detail(std::string key, std::uint64_t number) && {
  for (const Detail& d : details_)
    if (d.key == key) return std::move(*this);
  details_.push_back(Detail{std::move(key), {}, number});
  return std::move(*this);
}

Error Error::context(std::string message) && {
  return with_context(std::move(message), std::move(*this));
}

Error Error::context(std::string message) const& { return with_context(std::move(message), *this); }

namespace {

// Appends `text`, indenting each continuation line by `indent` spaces.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    out.append(
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    out.append(indent, ' ');
    start = nl + 1;
  }
}

}  // namespace

std::string Error::long_form() const {
  std::string out = chain_.front();
  if (chain_.size() == 1) return out;
  out += "\n\nCaused by:";
  if (chain_.size() == 2) {
    out += "\n    ";
    append_indented(out, chain_[1], 4);
    return out;
  }
  for (std::size_t i = 1; i < chain_.size(); ++i) {
    out += fmt::format("\n{:>5}: ", i - 1);
    append_indented(out, chain_[i], 7);
  }
  return out;
}

}  // namespace fileherd::platform
