/*
 * Cuts a byte stream of server-sent events into items. feed() holds back an unfinished UTF-8
 * character, take_text() joins pieces into lines, take_line() collects id and data fields, and a
 * blank line makes dispatch() emit what was gathered. All of this state survives between calls, so
 * chunks may split anywhere but must arrive in order. Size limits bound the memory used, and an
 * event that exceeds them becomes one dropped item.
 */
#include "workshare/event_stream.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/json.hpp"
#include "util/text.hpp"

namespace vq::workshare {

namespace {

constexpr std::string_view kDataField = "data:";
constexpr std::string_view kIdField = "id:";

// Bytes at the end of `s` that begin a character the next piece may finish:
// a lead byte and the continuation bytes it allows so far. Anything else
// (complete or already invalid) is decoded now.
std::size_t open_character_tail(std::string_view s) {
  // Looks back at most three bytes for a lead byte. For a piece ending in ED 95, the start of a
  // three-byte Hangul syllable, back reaches 2 while need is 3, so 2 bytes are held.
  const std::size_t n = s.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;
    std::size_t need = 0;
    if (c >= 0xC2 && c <= 0xDF) need = 2;
    else if (c >= 0xE0 && c <= 0xEF) need = 3;
    else if (c >= 0xF0 && c <= 0xF4) need = 4;
    if (need <= back) return 0;
    if (back >= 2) {
      const auto c1 = static_cast<unsigned char>(s[n - back + 1]);
      // Some lead bytes narrow the range of the second byte. ED A0 would begin a surrogate, so it
      // is not held but decoded now.
      unsigned char lo = 0x80, hi = 0xBF;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
      if (c1 < lo || c1 > hi) return 0;
    }
    return back;
  }
  return 0;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    if (!text::is_white_space(text::next_scalar(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

bool json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::optional<std::string_view> event_json_text(std::string_view data) {
  if (!json::is_valid(data)) return std::nullopt;
  std::size_t b = 0, e = data.size();
  while (b < e && json_blank(data[b])) ++b;
  while (e > b && json_blank(data[e - 1])) --e;
  return data.substr(b, e - b);
}

void EventStreamReader::feed(std::string_view bytes, std::vector<StreamItem>& out) {
  std::string joined;
  std::string_view view = bytes;
  if (!utf8_tail_.empty()) {
    // The held bytes move out first, because utf8_tail_ is reassigned below while view still
    // points at them.
    joined = std::move(utf8_tail_);
    joined.append(bytes);
    view = joined;
  }
  const std::size_t hold = open_character_tail(view);
  utf8_tail_.assign(view.substr(view.size() - hold));
  view.remove_suffix(hold);
  if (text::is_valid_utf8(view)) take_text(view, out);
  else take_text(text::lossy_utf8(view), out);
}

void EventStreamReader::take_text(std::string_view text, std::vector<StreamItem>& out) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto lf = text.find('\n', pos);
    if (skipping_line_) {
      if (lf == std::string_view::npos) return;
      skipping_line_ = false;
      pos = lf + 1;
      continue;
    }
    const auto piece = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    if (line_.size() + piece.size() > kMaxStreamLineBytes) {
      // Over-long: skipped to its end. A lost data line costs its event.
      std::string head = line_.substr(0, kDataField.size());
      head.append(piece.substr(0, kDataField.size() - head.size()));
      if (head == kDataField) lose_event();
      line_.clear();
      line_.shrink_to_fit();
      skipping_line_ = lf == std::string_view::npos;
      if (skipping_line_) return;
    } else if (lf == std::string_view::npos) {
      line_.append(piece);
      return;
    } else if (line_.empty()) {
      take_line(piece, out);
    } else {
      line_.append(piece);
      take_line(line_, out);
      line_.clear();
    }
    pos = lf + 1;
  }
}

void EventStreamReader::take_line(std::string_view line, std::vector<StreamItem>& out) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.empty()) {
    dispatch(out);
  } else if (line.starts_with(kIdField)) {
    auto id = text::trim(line.substr(kIdField.size()));
    // A control character or a huge id could not go back out as a header.
    if (id.size() <= kMaxEventIdBytes && !text::has_control(id)) pending_id_ = std::string(id);
  } else if (line.starts_with(kDataField)) {
    if (event_lost_) return;
    auto rest = trim_start(line.substr(kDataField.size()));
    // Counts the newline that joins this data line to earlier ones.
    const std::size_t size = data_.size() + (data_.empty() ? 0 : 1) + rest.size();
    if (size > kMaxEventDataBytes) {
      lose_event();
      return;
    }
    if (!data_.empty()) data_ += '\n';
    data_.append(rest);
  }
}

void EventStreamReader::lose_event() {
  event_lost_ = true;
  data_.clear();
  data_.shrink_to_fit();
}

void EventStreamReader::dispatch(std::vector<StreamItem>& out) {
  if (event_lost_) {
    event_lost_ = false;
    out.push_back({StreamItem::Kind::dropped,
                   fmt::format("event dropped: a line or its data over {} bytes", kMaxEventDataBytes)});
    return;
  }
  if (data_.empty()) return;
  if (auto text = event_json_text(data_)) {
    if (pending_id_) {
      // The id goes out just before its event, and only with one whose data is valid JSON;
      // otherwise it stays pending.
      out.push_back({StreamItem::Kind::id, std::move(*pending_id_)});
      pending_id_.reset();
    }
    out.push_back({StreamItem::Kind::event, std::string(*text)});
  }
  data_.clear();
}

std::chrono::seconds ReconnectBackoff::next_sleep(bool clean_end) {
  // After a clean end or a long attempt the wait starts over at kFirst. Otherwise successive calls
  // return kFirst, twice that, four times that, up to kMax.
  if (clean_end || now_() - started_ >= kLongAttempt) delay_ = kFirst;
  const auto sleep = delay_;
  delay_ = std::min(delay_ * 2, kMax);
  return sleep;
}

}  // namespace vq::workshare
