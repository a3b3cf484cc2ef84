#include "downloader/client_manifest.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "downloader/client_manifest_fields.h"
#include "downloader/client_manifest_one_pass.h"
#include "json/describe.h"
#include "json/error.h"
#include "json/strict_scanner.h"
#include "json/tracked_text.h"

namespace launcher_lib::downloader {
namespace {

namespace jt = json_text;
using nlohmann::json;
using namespace manifest_fields;

std::span<const Field> fields_of(Kind record) {
  switch (record) {
    case Kind::Manifest:
      return kManifestFields;
    case Kind::Entry:
      return kEntryFields;
    case Kind::Archive:
      return kArchiveFields;
    default:
      return {};
  }
}

bool is_record(Kind kind) {
  return kind == Kind::Manifest || kind == Kind::Entry || kind == Kind::Archive;
}

// The {what} of the error texts.
std::string_view what_of(Kind kind) {
  switch (kind) {
    case Kind::Manifest:
      return "struct Manifest";
    case Kind::Entry:
      return "struct ManifestEntry";
    case Kind::Archive:
      return "struct ArchiveEntry";
    case Kind::Files:
      return "a map";
    case Kind::U32:
      return "u32";
    case Kind::U64:
      return "u64";
    case Kind::Str:
      return "a string";
    case Kind::Skip:
      break;
  }
  return "any value";
}

constexpr std::size_t kNoField = std::numeric_limits<std::size_t>::max();

// The one reader behind both inputs: it takes the document as a stream of JSON events
// (nlohmann's SAX interface), from the JSON parser for text or from `walk` for a value.
// Skipped members are counted through, never stored.
class Reader {
 public:
  // `source` is the text being parsed, or null for value input (no positions).
  explicit Reader(const jt::TrackedText* source) : source_(source) {}

  bool null() {
    return mismatch_or_skip(token_end(), false, [] { return std::string(jt::kNullFound); });
  }
  bool boolean(bool value) {
    return mismatch_or_skip(token_end(), false, [value] { return jt::describe_bool(value); });
  }
  bool number_unsigned(std::uint64_t value) { return on_unsigned(value, number_end()); }
  bool number_integer(std::int64_t value) {
    if (value >= 0)
      return on_unsigned(static_cast<std::uint64_t>(value), number_end());
    return mismatch_or_skip(number_end(), true, [value] { return jt::describe_integer(value); });
  }
  bool number_float(double value, const std::string& /*text*/) {
    return mismatch_or_skip(number_end(), false, [value] { return jt::describe_float(value); });
  }
  bool binary(json::binary_t& /*value*/) {
    return mismatch_or_skip(token_end(), false, [] { return std::string(jt::kBytesFound); });
  }

  bool string(std::string& value) {
    const std::size_t at = token_end();
    return on_value(at, /*opens=*/false, [&](Kind slot) {
      if (slot != Kind::Str)
        return fail(invalid("type", jt::describe_string(value), slot), at);
      store_string(std::move(value));
      return value_done(at);
    });
  }

  bool start_object(std::size_t /*members*/) {
    const std::size_t at = token_end();
    return on_value(at, /*opens=*/true, [&](Kind slot) {
      if (!is_record(slot) && slot != Kind::Files)
        return fail(invalid("type", std::string(jt::kMapFound), slot), at);
      return push({.kind = slot, .array = false, .index = kNoField}, at);
    });
  }

  bool key(std::string& name) {
    if (skip_depth_ > 0)
      return true;
    Frame& frame = stack_.back();
    if (frame.kind == Kind::Files) {
      frame.path = std::move(name);
      return true;
    }
    frame.index = kNoField;
    const auto fields = fields_of(frame.kind);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != name)
        continue;
      if ((frame.seen & (1u << i)) != 0)
        return fail(fmt::format("duplicate field `{}`", fields[i].name), token_end());
      frame.seen |= 1u << i;
      frame.index = i;
    }
    return true;
  }

  bool end_object() {
    const std::size_t at = token_end();
    if (skip_depth_ > 0)
      return leave_skip(at);
    const Frame& frame = stack_.back();
    const auto fields = fields_of(frame.kind);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if ((frame.seen & (1u << i)) == 0)
        return fail(fmt::format("missing field `{}`", fields[i].name), at);
    }
    return pop(at);
  }

  bool start_array(std::size_t elements) {
    const std::size_t at = token_end();
    return on_value(at, /*opens=*/true, [&](Kind slot) {
      if (!is_record(slot))
        return fail(invalid("type", std::string(jt::kSequenceFound), slot), at);
      return push({.kind = slot, .array = true, .index = 0, .length = elements}, at);
    });
  }

  bool end_array() {
    const std::size_t at = token_end();
    if (skip_depth_ > 0)
      return leave_skip(at);
    const Frame& frame = stack_.back();
    const auto fields = fields_of(frame.kind);
    if (frame.index < fields.size()) {
      return fail(fmt::format("invalid length {}, expected {} with {} elements", frame.index,
                              what_of(frame.kind), fields.size()),
                  at);
    }
    return pop(at);
  }

  bool parse_error(std::size_t /*byte*/, const std::string& last_token,
                   const nlohmann::detail::exception& error) {
    if (done_ && source_ != nullptr)
      return fail("trailing characters", source_->skip_white_space(last_end_) + 1);
    return fail(jt::syntax_error_text(error, last_token),
                source_ != nullptr ? source_->error_end(error) : 0);
  }

  // True while the reader counts its way through a value it does not need.
  bool skipping() const { return skip_depth_ > 0; }

  std::expected<Manifest, std::string> finish(bool parsed) {
    if (!error_.empty())
      return std::unexpected(std::move(error_));
    if (!parsed || !done_)
      return std::unexpected(std::string("invalid JSON"));
    return std::move(manifest_);
  }

 private:
  struct Frame {
    Kind kind;   // a record, or Files
    bool array;  // array form
    // Array form: the element being read. Object form: the field whose value comes next, or
    // kNoField for a member that is not a field.
    std::size_t index = 0;
    std::uint32_t seen = 0;  // object form: fields already met
    std::size_t length = 0;  // array form of value input: the array's length
    std::string path;        // Files: the path whose entry comes next
  };

  std::size_t token_end() const { return source_ != nullptr ? source_->token_end() : 0; }
  std::size_t number_end() const { return source_ != nullptr ? source_->number_end() : 0; }

  static std::string invalid(std::string_view which, const std::string& found, Kind slot) {
    return fmt::format("invalid {}: {}, expected {}", which, found, what_of(slot));
  }

  bool fail(std::string message, std::size_t offset) {
    if (source_ != nullptr)
      message += source_->position(offset);
    error_ = std::move(message);
    return false;
  }

  // What the next value must be. False, with the error set, when no value may come here.
  bool next_slot(Kind& slot) {
    if (stack_.empty()) {
      slot = Kind::Manifest;
      return true;
    }
    const Frame& frame = stack_.back();
    if (frame.kind == Kind::Files) {
      slot = Kind::Entry;
      return true;
    }
    const auto fields = fields_of(frame.kind);
    if (!frame.array) {
      slot = frame.index == kNoField ? Kind::Skip : fields[frame.index].kind;
      return true;
    }
    if (frame.index < fields.size()) {
      slot = fields[frame.index].kind;
      return true;
    }
    // One element more than the record has.
    if (source_ == nullptr)
      return fail(fmt::format("invalid length {}, expected fewer elements in array", frame.length),
                  0);
    std::size_t at = source_->skip_white_space(last_end_);
    if (source_->at(at) == ',')
      at = source_->skip_white_space(at + 1);
    return fail("trailing characters", at + 1);
  }

  // A value starting (or, for a scalar, ending) at `at`: `take(slot)` handles it where the
  // document needs one; inside a skipped value, or as a member that is no field, it is counted
  // through instead. `opens`: an array or object, whose end comes later.
  template <class Take>
  bool on_value(std::size_t at, bool opens, Take take) {
    if (skip_depth_ > 0)
      return opens ? enter_skip(at) : true;
    Kind slot{};
    if (!next_slot(slot))
      return false;
    if (slot == Kind::Skip)
      return opens ? enter_skip(at) : value_done(at);
    return take(slot);
  }

  template <class Describe>
  bool mismatch_or_skip(std::size_t at, bool negative_integer, Describe describe) {
    return on_value(at, /*opens=*/false, [&](Kind slot) {
      const bool out_of_range = negative_integer && (slot == Kind::U32 || slot == Kind::U64);
      return fail(invalid(out_of_range ? "value" : "type", describe(), slot), at);
    });
  }

  bool on_unsigned(std::uint64_t value, std::size_t at) {
    return on_value(at, /*opens=*/false, [&](Kind slot) {
      if (slot != Kind::U32 && slot != Kind::U64)
        return fail(invalid("type", jt::describe_integer(value), slot), at);
      if (slot == Kind::U32 && value > std::numeric_limits<std::uint32_t>::max())
        return fail(invalid("value", jt::describe_integer(value), slot), at);
      store_integer(value);
      return value_done(at);
    });
  }

  void store_integer(std::uint64_t value) {
    switch (stack_.back().kind) {
      case Kind::Manifest:
        manifest_.version = static_cast<std::uint32_t>(value);
        break;
      case Kind::Entry:
        entry_.size = value;
        break;
      case Kind::Archive:
        manifest_.archive.size = value;
        break;
      default:
        break;
    }
  }

  void store_string(std::string&& value) {
    const Frame& frame = stack_.back();
    if (frame.kind == Kind::Entry)
      entry_.hash = std::move(value);
    else if (frame.kind == Kind::Archive && frame.index == 0)
      manifest_.archive.name = std::move(value);
    else if (frame.kind == Kind::Archive)
      manifest_.archive.hash = std::move(value);
  }

  bool too_deep(std::size_t at) {
    if (stack_.size() + skip_depth_ < kMaxDepth)
      return false;
    fail("recursion limit exceeded", at);
    return true;
  }

  bool push(Frame frame, std::size_t at) {
    if (too_deep(at))
      return false;
    if (frame.kind == Kind::Entry)
      entry_ = {};
    stack_.push_back(std::move(frame));
    return true;
  }

  // The record or map on top is complete: hand it to its parent.
  bool pop(std::size_t at) {
    const Kind kind = stack_.back().kind;
    stack_.pop_back();
    if (kind == Kind::Entry)  // its parent is the Files map
      manifest_.files.insert_or_assign(std::move(stack_.back().path), std::move(entry_));
    return value_done(at);
  }

  bool enter_skip(std::size_t at) {
    if (too_deep(at))
      return false;
    ++skip_depth_;
    return true;
  }

  bool leave_skip(std::size_t at) {
    if (--skip_depth_ == 0)
      return value_done(at);
    return true;
  }

  // A whole value ended at `at`.
  bool value_done(std::size_t at) {
    last_end_ = at;
    if (stack_.empty()) {
      done_ = true;
      return true;
    }
    Frame& frame = stack_.back();
    if (frame.array)
      ++frame.index;
    return true;
  }

  const jt::TrackedText* source_;
  std::vector<Frame> stack_;
  std::size_t skip_depth_ = 0;
  std::size_t last_end_ = 0;
  bool done_ = false;
  Manifest manifest_;
  ManifestEntry entry_;
  std::string error_;
};

// Feeds a parsed value to the reader as the JSON parser would, members in the object's own
// order (byte order of names). Values the reader skips are not descended into, so the
// recursion is as deep as the records only.
bool walk(const json& value, Reader& reader) {
  using Type = json::value_t;
  switch (value.type()) {
    case Type::boolean:
      return reader.boolean(value.get<bool>());
    case Type::number_integer:
      return reader.number_integer(value.get<std::int64_t>());
    case Type::number_unsigned:
      return reader.number_unsigned(value.get<std::uint64_t>());
    case Type::number_float:
      return reader.number_float(value.get<double>(), std::string());
    case Type::string: {
      std::string text = value.get<std::string>();
      return reader.string(text);
    }
    case Type::binary: {
      json::binary_t bytes = value.get_binary();
      return reader.binary(bytes);
    }
    case Type::array:
      if (!reader.start_array(value.size()))
        return false;
      if (!reader.skipping()) {
        for (const json& element : value) {
          if (!walk(element, reader))
            return false;
        }
      }
      return reader.end_array();
    case Type::object:
      if (!reader.start_object(value.size()))
        return false;
      if (!reader.skipping()) {
        for (const auto& [name, member] : value.items()) {
          std::string key = name;
          if (!reader.key(key) || !walk(member, reader))
            return false;
        }
      }
      return reader.end_object();
    case Type::null:
    case Type::discarded:
      break;
  }
  return reader.null();
}

}  // namespace

std::expected<Manifest, std::string> read_manifest_text(std::string_view text) {
  if (auto manifest = read_well_formed_manifest(text))
    return std::move(*manifest);
  jt::TrackedText source(text);
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected("unexpected byte-order mark" + source.position(1));
  try {
    Reader reader(&source);
    const bool parsed = json::sax_parse(source.begin(), source.end(), &reader,
                                        json::input_format_t::json, /*strict=*/true,
                                        /*ignore_comments=*/false);
    return reader.finish(parsed);
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

std::expected<Manifest, std::string> read_manifest_value(const nlohmann::json& value) {
  try {
    Reader reader(nullptr);
    const bool walked = walk(value, reader);
    return reader.finish(walked);
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

nlohmann::json manifest_entry_to_json(const ManifestEntry& entry) {
  nlohmann::json out = nlohmann::json::object();
  out["size"] = entry.size;
  out["hash"] = entry.hash;
  return out;
}

void to_json(nlohmann::json& out, const ManifestEntry& entry) {
  out = manifest_entry_to_json(entry);
}

}  // namespace launcher_lib::downloader
