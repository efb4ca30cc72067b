/*
 * Turns UI preferences into a JSON object and back. Reading starts from a default-built record,
 * overwrites the members found in the input and then insists on the first one, so a failed read
 * returns an error and never a half-filled record.
 */
#include "domain/ui_preferences.h"

#include "domain/try.h"

namespace quendrel {

std::vector<std::string> default_display_fields() { return {"user", "assistant"}; }

void write_json(JsonWriter& out, const UiPreferences& p) {
  out.begin_object();
  out.key("language");
  out.enumeration(p.language);
  out.key("theme");
  out.enumeration(p.theme);
  out.key("display_fields");
  out.string_list(p.display_fields);
  out.key("sidebar_recent_mode");
  out.enumeration(p.sidebar_recent_mode);
  out.key("sidebar_recent_limit");
  out.u64(p.sidebar_recent_limit);
  out.end_object();
}

ReadResult<UiPreferences> read_ui_preferences(const JsonValue& value) {
  // A name's position here is the index the callback switches on, so both orders must change
  // together. The default case takes index 4; a further name needs a case of its own.
  static constexpr std::array<std::string_view, 5> fields = {"language", "theme", "display_fields",
                                                             "sidebar_recent_mode", "sidebar_recent_limit"};
  StructReader reader("UiPreferences", fields);
  UiPreferences out;
  // The macros inside return from this lambda only; the outer one passes the error on to the
  // caller.
  QUENDREL_TRY(reader.read(value, [&](std::size_t i, const JsonValue& v) -> ReadStatus {
    switch (i) {
      case 0: QUENDREL_TRY_ASSIGN(out.language, read_enum<UiLanguage>(v)); break;
      case 1: QUENDREL_TRY_ASSIGN(out.theme, read_enum<UiTheme>(v)); break;
      case 2: QUENDREL_TRY_ASSIGN(out.display_fields, read_text_list(v)); break;
      case 3: QUENDREL_TRY_ASSIGN(out.sidebar_recent_mode, read_enum<SidebarRecentMode>(v)); break;
      default: QUENDREL_TRY_ASSIGN(out.sidebar_recent_limit, read_u64(v)); break;
    }
    return {};
  }));
  QUENDREL_TRY(reader.require(0));
  return out;
}

}  // namespace quendrel
