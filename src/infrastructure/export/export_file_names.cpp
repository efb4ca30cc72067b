/*
 * Turns a conversation title into a file name that can be written, and picks the path in a folder
 * where an export goes. A title is sanitised, collapsed, cut to length and given its scope suffix
 * and extension. The resolver then tries that name and, where needed, numbered variants of it,
 * against both the names already handed out by the same object and a caller-supplied existence
 * test. Temporary names wrap a final name with a process id, and the parser accepts only the form
 * the builder produces. Lengths matter across these steps: the stem is cut early enough that the
 * numbered and temporary forms still have room.
 */
#include "infrastructure/export/export_file_names.h"

#include <sys/stat.h>

#include <charconv>

#include "infrastructure/export/unicode_text.h"

namespace quendrel {
namespace {

constexpr std::size_t kStemCharacters = 80;
// Widest texts a name is extended by: the last kept-both number, the
// temporary name's dot and ".part-" with a process id of ten digits.
constexpr std::size_t kKeepBothWidth = std::string_view(" (10000)").size();
constexpr std::size_t kTemporaryWidth = 1 + std::string_view(".part-").size() + 10;

// Covers C0, DEL and C1, so tab and line feed count as controls too.
bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// These are the characters Windows forbids in file names. The slash also matters because the name
// is later joined to a folder and must stay a single path component.
bool is_reserved(char32_t c) {
  switch (c) {
    case '\\':
    case '/':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
      return true;
    default:
      return false;
  }
}

// White space runs become one blank; leading and trailing ones go.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_blank = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const export_text::DecodedChar d = export_text::decode_utf8_at(text, i);
    if (d.valid && export_text::is_white_space(d.code_point)) {
      // A blank is only owed once something has been written, and is paid when the next visible
      // character arrives. That drops both ends: "  a   b " gives "a b".
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out.push_back(' ');
      pending_blank = false;
      out.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

// Returns a byte count for a number of decoded characters, so cutting there never splits a
// multi-byte sequence. A shorter text gives its full size.
std::size_t prefix_of_characters(std::string_view text, std::size_t characters) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < characters && i < text.size(); ++n)
    i += export_text::decode_utf8_at(text, i).length;
  return i;
}

}  // namespace

std::string_view export_scope_suffix(ExportScope scope) {
  switch (scope) {
    case ExportScope::FullConversation:
      return "";
    case ExportScope::QuestionAnswerPairs:
      return "-qa";
    case ExportScope::PersonalOnly:
      return "-personal";
  }
  return "";
}

std::string_view export_format_extension(BatchExportFormat format) {
  return format == BatchExportFormat::Word ? "docx" : "md";
}

std::string sanitize_export_file_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const export_text::DecodedChar d = export_text::decode_utf8_at(text, i);
    if (!d.valid) {
      // The replacement takes three bytes, so the result can outgrow the input and the reserved
      // size.
      out += "\uFFFD";
    } else if (is_reserved(d.code_point)) {
      out.push_back('-');
    } else if (!is_control(d.code_point)) {
      out.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

std::string export_file_name(const std::optional<std::string>& title, ExportScope scope,
                             BatchExportFormat format) {
  const std::string_view suffix = export_scope_suffix(scope);
  const std::string_view extension = export_format_extension(format);

  std::string stem =
      collapse_white_space(sanitize_export_file_name(title ? *title : std::string("conversation")));
  while (!stem.empty() && (stem.back() == '.' || stem.back() == ' ')) stem.pop_back();
  stem.resize(prefix_of_characters(stem, kStemCharacters));
  // The longest name this stem leads to is the temporary name of its last
  // kept-both variant: ".{stem}{suffix} (10000).{extension}.part-{pid}".
  const std::size_t fixed = suffix.size() + kKeepBothWidth + 1 + extension.size() + kTemporaryWidth;
  // The character cap alone does not bound the bytes: 80 three-byte characters take 240. For
  // "-personal" and "docx" the fixed part is 9 + 8 + 1 + 4 + 17 = 39 bytes, which this second cut
  // leaves free.
  stem.resize(fs::name_leaving_room(stem, fixed).size());
  // A title such as "..." is trimmed to nothing and ends up here.
  if (stem.empty()) stem = "conversation";

  stem += suffix;
  stem.push_back('.');
  stem += extension;
  return stem;
}

ExportFileNameParts split_export_file_name(std::string_view name) {
  ExportFileNameParts parts;
  const std::size_t dot = name.rfind('.');
  // A dot in first place starts a hidden name, not an extension: ".md" is all stem, while "a.b.md"
  // splits into "a.b" and "md".
  if (dot == std::string_view::npos || dot == 0) {
    parts.stem = std::string(name);
  } else {
    parts.stem = std::string(name.substr(0, dot));
    parts.extension = std::string(name.substr(dot + 1));
  }
  if (parts.stem.empty()) parts.stem = "export";
  return parts;
}

std::string keep_both_candidate(std::string_view stem, std::uint32_t n, std::string_view extension) {
  std::string out(stem);
  out += " (";
  out += std::to_string(n);
  out += ')';
  if (!extension.empty()) {
    out.push_back('.');
    out += extension;
  }
  return out;
}

std::string temporary_export_file_name(std::string_view name, std::uint64_t process_id) {
  std::string out = ".";
  out += name.empty() ? std::string_view("export") : name;
  out += ".part-";
  out += std::to_string(process_id);
  return out;
}

std::optional<TemporaryExportFileName> parse_temporary_export_file_name(std::string_view file_name) {
  constexpr std::string_view kPart = ".part-";
  // Searching from the end lets the wrapped name contain ".part-" itself. An index below 2 would
  // leave no name between the leading dot and the marker.
  const std::size_t part = file_name.rfind(kPart);
  if (!file_name.starts_with('.') || part == std::string_view::npos || part < 2) return std::nullopt;
  const std::string_view digits = file_name.substr(part + kPart.size());
  std::uint64_t process_id = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), process_id);
  // Rejects missing digits, a number too large for 64 bits, and trailing characters as in "12a".
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (std::to_string(process_id) != digits) return std::nullopt;  // "+1", "01"
  return TemporaryExportFileName{std::string(file_name.substr(1, part - 1)), process_id};
}

bool export_target_exists(const std::filesystem::path& path) {
  // A link that leads nowhere is still an entry the user made: "skip" must
  // keep it and "keep both" must go past it, not put a file in its place.
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

StructuredError batch_export_name_exhausted_error() {
  return application_input_error("application.batch_export_name_exhausted",
                                 "A unique export file name could not be created");
}

Result<std::optional<std::filesystem::path>> resolve_export_target(const std::filesystem::path& folder,
                                                                   const std::string& file_name,
                                                                   ConflictPolicy policy,
                                                                   const ExportTargetExists& exists) {
  // The temporary object starts with no names taken, so only the existence test can rule a
  // candidate out.
  return BatchExportNames().resolve(folder, file_name, policy, exists);
}

Result<std::optional<std::filesystem::path>> BatchExportNames::resolve(const std::filesystem::path& folder,
                                                                       const std::string& file_name,
                                                                       ConflictPolicy policy,
                                                                       const ExportTargetExists& exists) {
  const ExportFileNameParts parts = split_export_file_name(file_name);
  // The number 1 stands for the plain name, so the first numbered variant is " (2)".
  for (std::uint32_t n = 1; n <= kLastKeepBothNumber; ++n) {
    std::string candidate = n == 1 ? file_name : keep_both_candidate(parts.stem, n, parts.extension);
    // Applies under every policy, so two equal names in one batch never share a path, even when
    // existing files may be replaced.
    if (taken_.contains(candidate)) continue;
    std::filesystem::path target = folder / candidate;
    if (exists(target)) {
      if (policy == ConflictPolicy::KeepBoth) continue;
      // With Skip the name is recorded as well, and the empty optional reports success without a
      // target, distinct from the failure below.
      taken_.insert(std::move(candidate));
      if (policy == ConflictPolicy::Skip) return std::optional<std::filesystem::path>();
      return std::optional<std::filesystem::path>(std::move(target));
    }
    taken_.insert(std::move(candidate));
    return std::optional<std::filesystem::path>(std::move(target));
  }
  return fail(batch_export_name_exhausted_error());
}

}  // namespace quendrel
