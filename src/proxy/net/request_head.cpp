/*
 * Buffers a client socket so a request head can be read line by line under a byte cap, with the
 * rest of the stream handed on afterwards. LineReader keeps received bytes in buf_, with pos_
 * marking the first unconsumed one; every read method consumes from that position, so bytes
 * received past the head are not lost. read_request_head charges the request line and each header
 * line against one shared kMaxHeadBytes budget.
 */
#include "proxy/net/request_head.h"

#include <algorithm>
#include <cstring>

#include "proxy/net/net_io.h"
#include "util/text.h"
#include "util/utf8.h"

namespace quorlane::proxy::net {

// Once every buffered byte is consumed the buffer starts empty again; a partly consumed one is
// kept and appended to.
Status LineReader::fill() {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  char tmp[kLineReaderBuffer];
  auto got = deadline_ ? deadline_->recv_some(fd_, tmp, sizeof tmp) : recv_some(fd_, tmp, sizeof tmp);
  if (!got) return err(got.error());
  buf_.append(tmp, *got);
  if (*got == 0) return err("");  // end of stream, reported by the callers
  return {};
}

Result<std::string> LineReader::read_line(std::size_t limit) {
  for (;;) {
    auto nl = buf_.find('\n', pos_);
    // A line feed past the limit falls to the size check below, which then fails because the
    // unread bytes already reach the limit.
    if (nl != std::string::npos && nl - pos_ + 1 <= limit) {
      std::string line = buf_.substr(pos_, nl + 1 - pos_);
      pos_ = nl + 1;
      return line;
    }
    if (buf_.size() - pos_ >= limit) return err("request head too large");
    if (auto s = fill(); !s) {
      if (!s.error().empty()) return err(s.error());
      std::string rest = buf_.substr(pos_);
      pos_ = buf_.size();
      return rest;  // a last line without its ending, or "" at the end
    }
  }
}

Result<std::size_t> LineReader::read_some(char* out, std::size_t n) {
  if (pos_ < buf_.size()) {
    std::size_t k = std::min(n, buf_.size() - pos_);
    std::memcpy(out, buf_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  return recv_some(fd_, out, n);
}

Status LineReader::read_exact(char* out, std::size_t n) {
  std::size_t have = 0;
  while (have < n) {
    auto got = read_some(out + have, n - have);
    if (!got) return err(got.error());
    if (*got == 0) return err("unexpected eof in request body");
    have += *got;
  }
  return {};
}

std::string LineReader::take_buffered() {
  std::string rest = buf_.substr(pos_);
  std::string().swap(buf_);  // the connection may live for hours after its head
  pos_ = 0;
  return rest;
}

Result<RequestHead> read_request_head(LineReader& reader) {
  RequestHead head;
  auto line = reader.read_line(kMaxHeadBytes);
  if (!line) return err(line.error());
  if (!utf8::valid(*line)) return err("stream did not contain valid UTF-8");
  std::size_t used = line->size();

  std::vector<std::string_view> parts;
  std::string_view rest = trim(*line);
  while (!rest.empty()) {
    auto end = std::find_if(rest.begin(), rest.end(), [](char c) {
      return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    });
    parts.emplace_back(rest.data(), static_cast<std::size_t>(end - rest.begin()));
    rest = trim(rest.substr(parts.back().size()));
  }
  if (parts.size() < 3) return head;
  head.method = std::string(parts[0]);
  head.target = std::string(parts[1]);

  for (;;) {
    // The limit is what is left of the shared budget: after a 16-byte request line "GET /
    // HTTP/1.1\r\n", a header line may take at most 65520 bytes.
    auto h = reader.read_line(kMaxHeadBytes - used);
    if (!h) return err(h.error());
    // The end of the stream also ends the head, as read_line then returns an empty line.
    if (trim(*h).empty()) break;
    used += h->size();
    // Checked before each push: 100 header lines pass, a 101st fails.
    if (head.headers.size() == kMaxHeaderLines) return err("request head too large");
    head.headers.push_back(std::move(*h));
  }
  return head;
}

}  // namespace quorlane::proxy::net
