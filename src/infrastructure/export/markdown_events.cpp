#include "infrastructure/export/markdown_events.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "domain/utf8.h"

namespace quendrel {
namespace {

struct NodeFree {
  void operator()(cmark_node* node) const { cmark_node_free(node); }
};
using NodePtr = std::unique_ptr<cmark_node, NodeFree>;

struct ParserFree {
  void operator()(cmark_parser* parser) const { cmark_parser_free(parser); }
};

struct IterFree {
  void operator()(cmark_iter* iter) const { cmark_iter_free(iter); }
};

void ensure_extensions_registered() {
  // The library's registration is not guarded against two first callers.
  static std::once_flag once;
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
}

// The parser with the footnote option and exactly three syntax extensions:
// tables, strikethrough and task list items. Autolinks, the tag filter and
// smart punctuation stay off.
NodePtr parse_tree(std::string_view text) {
  ensure_extensions_registered();
  std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(CMARK_OPT_FOOTNOTES));
  for (const char* name : {"table", "strikethrough", "tasklist"}) {
    if (cmark_syntax_extension* extension = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser.get(), extension);
    }
  }
  cmark_parser_feed(parser.get(), text.data(), text.size());
  return NodePtr(cmark_parser_finish(parser.get()));
}

// CommonMark reads NUL as U+FFFD; doing it (and the same for bytes that are
// not UTF-8) before the parser keeps the parser's byte columns equal to ours.
// Nothing when the text reads as it is.
std::optional<std::string> readable_text(std::string_view text) {
  const bool valid = is_valid_utf8(text);
  if (valid && text.find('\0') == std::string_view::npos) return std::nullopt;
  std::string out = valid ? std::string(text) : utf8_lossy(text);
  std::size_t nul = out.find('\0');
  while (nul != std::string::npos) {
    out.replace(nul, 1, "\xEF\xBF\xBD");
    nul = out.find('\0', nul + 3);
  }
  return out;
}

bool label_char(char c) {
  return c != ']' && c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\0';
}

// Every "[^label]:" of the text, each label once: the footnote definitions it
// may hold (and maybe text that only looks like one). Each "]:" looks back
// over the label characters before it, so no byte is looked at twice.
std::vector<std::string_view> candidate_definition_labels(std::string_view text) {
  std::vector<std::string_view> labels;
  std::set<std::string_view> seen;
  std::size_t close = text.find("]:");
  while (close != std::string_view::npos) {
    std::size_t begin = close;
    while (begin > 0 && label_char(text[begin - 1])) --begin;
    const std::string_view run = text.substr(begin, close - begin);
    const std::size_t open = run.find("[^");
    if (open != std::string_view::npos && open + 2 < run.size()) {
      const std::string_view label = run.substr(open + 2);
      if (seen.insert(label).second) labels.push_back(label);
    }
    close = text.find("]:", close + 2);
  }
  return labels;
}

// Whether text[i] ends a line as the parser counts them: LF, the LF of a
// CR LF, or a lone CR.
bool ends_line_at(std::string_view text, std::size_t i) {
  return text[i] == '\n' || (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'));
}

// 1-based number of the line that starts at byte `offset`.
int line_number_at(std::string_view text, std::size_t offset) {
  int line = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (ends_line_at(text, i)) ++line;
  }
  return line;
}

cmark_node_type node_type(cmark_node* node) {
  return cmark_node_get_type(node);
}

bool is_block(cmark_node* node) {
  return (node_type(node) & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_BLOCK;
}

// The last line a block covers: a block closed by the line after it ends at
// column 0 of that line.
int last_line_of(cmark_node* node) {
  const int end = cmark_node_get_end_line(node);
  return cmark_node_get_end_column(node) == 0 ? end - 1 : end;
}

// Whether the reference paragraphs appended after the text stand apart from
// everything written before them (an unclosed fence or HTML block would have
// swallowed them).
bool appended_paragraphs_stand_apart(cmark_node* document, int first_appended_line) {
  for (cmark_node* child = cmark_node_first_child(document); child; child = cmark_node_next(child)) {
    if (node_type(child) == CMARK_NODE_FOOTNOTE_DEFINITION) continue;
    if (cmark_node_get_start_line(child) >= first_appended_line) {
      if (node_type(child) != CMARK_NODE_PARAGRAPH) return false;
    } else if (last_line_of(child) >= first_appended_line) {
      return false;
    }
  }
  return true;
}

std::string_view literal_of(cmark_node* node) {
  const char* literal = cmark_node_get_literal(node);
  return literal ? std::string_view(literal) : std::string_view();
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

class EventWalk {
 public:
  EventWalk(std::string_view source, cmark_node* document, int first_appended_line,
            const MarkdownEventSink& sink)
      : source_(source), document_(document), first_appended_line_(first_appended_line), sink_(sink) {}

  void run() {
    learn_footnote_labels();
    collect_definitions();
    frames_.push_back({document_, document_, true});
    while (!frames_.empty()) {
      Frame& frame = frames_.back();
      cmark_node* node = frame.node;
      if (frame.entering) {
        if (node != frame.root && is_block(node)) {
          if (frame.root == document_ && cmark_node_parent(node) == document_ && moved_or_appended(node)) {
            step_after(frame);
            continue;
          }
          if (next_definition_ < definitions_.size() &&
              definitions_[next_definition_].line < cmark_node_get_start_line(node)) {
            push_definition();
            continue;
          }
        }
        enter(node);
        cmark_node* child = descends(node) ? cmark_node_first_child(node) : nullptr;
        if (child) {
          frame.node = child;
        } else {
          frame.entering = false;
        }
      } else {
        if (is_container(node) && next_definition_ < definitions_.size() &&
            (node == document_ || definitions_[next_definition_].line <= last_line_of(node))) {
          push_definition();
          continue;
        }
        leave(node);
        if (node == frame.root) {
          frames_.pop_back();
          continue;
        }
        step_after(frame);
      }
    }
  }

 private:
  struct Frame {
    cmark_node* root;
    cmark_node* node;
    bool entering;
  };
  struct Definition {
    int line;
    int column;
    cmark_node* node;
  };

  // The parser numbers footnotes by first reference and keeps the number in
  // each reference; its Markdown writer still knows the definition's label.
  void learn_footnote_labels() {
    std::unique_ptr<cmark_iter, IterFree> iter(cmark_iter_new(document_));
    cmark_event_type event;
    while ((event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) {
      cmark_node* node = cmark_iter_get_node(iter.get());
      if (event != CMARK_EVENT_ENTER || node_type(node) != CMARK_NODE_FOOTNOTE_REFERENCE) continue;
      const int ordinal = ordinal_of(node);
      if (ordinal <= 0 || labels_.count(ordinal)) continue;
      cmark_mem* mem = cmark_get_default_mem_allocator();
      char* rendered = cmark_render_commonmark_with_mem(node, CMARK_OPT_DEFAULT, 0, mem);
      std::string_view text = rendered ? std::string_view(rendered) : std::string_view();
      std::string label;
      if (text.size() > 2 && text.substr(0, 2) == "[^") {
        const std::size_t close = text.find(']', 2);
        if (close != std::string_view::npos) label = std::string(text.substr(2, close - 2));
      }
      if (rendered) mem->free(rendered);
      labels_.emplace(ordinal, label.empty() ? std::to_string(ordinal) : std::move(label));
    }
  }

  static int ordinal_of(cmark_node* reference) {
    const std::string_view literal = literal_of(reference);
    int ordinal = 0;
    const auto result = std::from_chars(literal.data(), literal.data() + literal.size(), ordinal);
    return result.ec == std::errc() ? ordinal : 0;
  }

  std::string_view label_of_ordinal(int ordinal) {
    auto it = labels_.find(ordinal);
    if (it == labels_.end()) it = labels_.emplace(ordinal, std::to_string(ordinal)).first;
    return it->second;
  }

  // The parser moves every referenced definition to the end of the document,
  // in the order of their numbers; they are walked again where they were
  // written.
  void collect_definitions() {
    int ordinal = 0;
    for (cmark_node* child = cmark_node_first_child(document_); child; child = cmark_node_next(child)) {
      if (node_type(child) != CMARK_NODE_FOOTNOTE_DEFINITION) continue;
      ++ordinal;
      definition_labels_.emplace(child, label_of_ordinal(ordinal));
      definitions_.push_back({cmark_node_get_start_line(child), cmark_node_get_start_column(child), child});
    }
    std::stable_sort(definitions_.begin(), definitions_.end(), [](const Definition& a, const Definition& b) {
      return a.line != b.line ? a.line < b.line : a.column < b.column;
    });
  }

  bool moved_or_appended(cmark_node* node) const {
    return node_type(node) == CMARK_NODE_FOOTNOTE_DEFINITION ||
           cmark_node_get_start_line(node) >= first_appended_line_;
  }

  void push_definition() {
    cmark_node* node = definitions_[next_definition_++].node;
    frames_.push_back({node, node, true});
  }

  static void step_after(Frame& frame) {
    if (cmark_node* sibling = cmark_node_next(frame.node)) {
      frame.node = sibling;
      frame.entering = true;
    } else {
      frame.node = cmark_node_parent(frame.node);
      frame.entering = false;
    }
  }

  static bool descends(cmark_node* node) {
    switch (node_type(node)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
      case CMARK_NODE_CODE:
      case CMARK_NODE_HTML_INLINE:
      case CMARK_NODE_CODE_BLOCK:
      case CMARK_NODE_HTML_BLOCK:
      case CMARK_NODE_THEMATIC_BREAK:
      case CMARK_NODE_FOOTNOTE_REFERENCE:
        return false;
      default:
        return true;
    }
  }

  static bool is_container(cmark_node* node) {
    switch (node_type(node)) {
      case CMARK_NODE_DOCUMENT:
      case CMARK_NODE_BLOCK_QUOTE:
      case CMARK_NODE_LIST:
      case CMARK_NODE_ITEM:
      case CMARK_NODE_FOOTNOTE_DEFINITION:
        return true;
      default:
        return false;
    }
  }

  // Paragraphs directly inside the items of a tight list give no events.
  static bool in_tight_item(cmark_node* paragraph) {
    cmark_node* item = cmark_node_parent(paragraph);
    if (!item || node_type(item) != CMARK_NODE_ITEM) return false;
    cmark_node* list = cmark_node_parent(item);
    return list && node_type(list) == CMARK_NODE_LIST && cmark_node_get_list_tight(list);
  }

  static bool is_task_item(cmark_node* item) {
    const char* name = cmark_node_get_type_string(item);
    return name && std::strcmp(name, "tasklist") == 0;
  }

  // Table and strikethrough nodes come from extensions whose node types no
  // installed header declares; they are known by their names.
  static std::optional<MarkdownTag> extension_tag(cmark_node* node) {
    const char* name = cmark_node_get_type_string(node);
    if (!name) return std::nullopt;
    const std::string_view n(name);
    if (n == "table") return MarkdownTag::Table;
    if (n == "table_header") return MarkdownTag::TableHead;
    if (n == "table_row") return MarkdownTag::TableRow;
    if (n == "table_cell") return MarkdownTag::TableCell;
    if (n == "strikethrough") return MarkdownTag::Strikethrough;
    return std::nullopt;
  }

  void emit(MarkdownEventType type, std::string_view text = {}) {
    MarkdownEvent event;
    event.type = type;
    event.text = text;
    sink_(event);
  }
  void start(MarkdownTag tag, std::string_view text = {}) {
    MarkdownEvent event;
    event.type = MarkdownEventType::Start;
    event.tag = tag;
    event.text = text;
    sink_(event);
  }
  void end(MarkdownTag tag) {
    MarkdownEvent event;
    event.type = MarkdownEventType::End;
    event.tag = tag;
    sink_(event);
  }
  void task_marker(cmark_node* item) {
    MarkdownEvent event;
    event.type = MarkdownEventType::TaskListMarker;
    event.checked = cmark_gfm_extensions_get_tasklist_item_checked(item);
    sink_(event);
  }

  void enter(cmark_node* node) {
    switch (node_type(node)) {
      case CMARK_NODE_DOCUMENT:
        break;
      case CMARK_NODE_BLOCK_QUOTE:
        start(MarkdownTag::BlockQuote);
        break;
      case CMARK_NODE_LIST: {
        MarkdownEvent event;
        event.type = MarkdownEventType::Start;
        event.tag = MarkdownTag::List;
        if (cmark_node_get_list_type(node) == CMARK_ORDERED_LIST) {
          event.list_start = static_cast<std::uint64_t>(std::max(0, cmark_node_get_list_start(node)));
        }
        sink_(event);
        break;
      }
      case CMARK_NODE_ITEM: {
        start(MarkdownTag::Item);
        if (is_task_item(node)) {
          cmark_node* first = cmark_node_first_child(node);
          if (first && node_type(first) == CMARK_NODE_PARAGRAPH && !in_tight_item(first)) {
            task_paragraph_ = first;  // the marker follows that paragraph's start
          } else {
            task_marker(node);
          }
        }
        break;
      }
      case CMARK_NODE_CODE_BLOCK: {
        start(MarkdownTag::CodeBlock);
        const std::string_view text = literal_of(node);
        if (!text.empty()) emit(MarkdownEventType::Text, text);
        end(MarkdownTag::CodeBlock);
        break;
      }
      case CMARK_NODE_HTML_BLOCK: {
        start(MarkdownTag::HtmlBlock);
        const std::string_view text = literal_of(node);
        if (!text.empty()) emit(MarkdownEventType::Html, text);
        end(MarkdownTag::HtmlBlock);
        break;
      }
      case CMARK_NODE_PARAGRAPH:
        if (in_tight_item(node)) break;
        start(MarkdownTag::Paragraph);
        if (node == task_paragraph_) {
          task_paragraph_ = nullptr;
          task_marker(cmark_node_parent(node));
        }
        break;
      case CMARK_NODE_HEADING: {
        MarkdownEvent event;
        event.type = MarkdownEventType::Start;
        event.tag = MarkdownTag::Heading;
        event.heading_level = cmark_node_get_heading_level(node);
        sink_(event);
        break;
      }
      case CMARK_NODE_THEMATIC_BREAK:
        emit(MarkdownEventType::Rule);
        break;
      case CMARK_NODE_FOOTNOTE_DEFINITION:
        start(MarkdownTag::FootnoteDefinition, definition_labels_[node]);
        break;
      case CMARK_NODE_TEXT: {
        const std::string_view text = literal_of(node);
        if (!text.empty()) emit(MarkdownEventType::Text, text);
        break;
      }
      case CMARK_NODE_SOFTBREAK:
        emit(MarkdownEventType::SoftBreak);
        break;
      case CMARK_NODE_LINEBREAK:
        emit(MarkdownEventType::HardBreak);
        break;
      case CMARK_NODE_CODE:
        emit(MarkdownEventType::Code, literal_of(node));
        break;
      case CMARK_NODE_HTML_INLINE:
        emit(MarkdownEventType::Html, literal_of(node));
        break;
      case CMARK_NODE_EMPH:
        start(MarkdownTag::Emphasis);
        break;
      case CMARK_NODE_STRONG:
        start(MarkdownTag::Strong);
        break;
      case CMARK_NODE_LINK:
        start(MarkdownTag::Link, url_of(node));
        break;
      case CMARK_NODE_IMAGE:
        start(MarkdownTag::Image, url_of(node));
        break;
      case CMARK_NODE_FOOTNOTE_REFERENCE:
        emit(MarkdownEventType::FootnoteReference, reference_label(node));
        break;
      default:
        if (auto tag = extension_tag(node)) start(*tag);
        break;
    }
  }

  void leave(cmark_node* node) {
    switch (node_type(node)) {
      case CMARK_NODE_BLOCK_QUOTE:
        end(MarkdownTag::BlockQuote);
        break;
      case CMARK_NODE_LIST:
        end(MarkdownTag::List);
        break;
      case CMARK_NODE_ITEM:
        end(MarkdownTag::Item);
        break;
      case CMARK_NODE_PARAGRAPH:
        if (!in_tight_item(node)) end(MarkdownTag::Paragraph);
        break;
      case CMARK_NODE_HEADING:
        end(MarkdownTag::Heading);
        break;
      case CMARK_NODE_FOOTNOTE_DEFINITION:
        end(MarkdownTag::FootnoteDefinition);
        break;
      case CMARK_NODE_EMPH:
        end(MarkdownTag::Emphasis);
        break;
      case CMARK_NODE_STRONG:
        end(MarkdownTag::Strong);
        break;
      case CMARK_NODE_LINK:
        end(MarkdownTag::Link);
        break;
      case CMARK_NODE_IMAGE:
        end(MarkdownTag::Image);
        break;
      case CMARK_NODE_DOCUMENT:
      case CMARK_NODE_CODE_BLOCK:
      case CMARK_NODE_HTML_BLOCK:
      case CMARK_NODE_THEMATIC_BREAK:
      case CMARK_NODE_TEXT:
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
      case CMARK_NODE_CODE:
      case CMARK_NODE_HTML_INLINE:
      case CMARK_NODE_FOOTNOTE_REFERENCE:
        break;
      default:
        if (auto tag = extension_tag(node)) end(*tag);
        break;
    }
  }

  static std::string_view url_of(cmark_node* node) {
    const char* url = cmark_node_get_url(node);
    return url ? std::string_view(url) : std::string_view();
  }

  // The label as the reference wrote it when the parser's column range shows
  // it; else the label of the definition it resolved to (equal but for case).
  std::string_view reference_label(cmark_node* reference) {
    const std::string_view defined = label_of_ordinal(ordinal_of(reference));
    const int line = cmark_node_get_start_line(reference);
    const int first = cmark_node_get_start_column(reference);
    const int last = cmark_node_get_end_column(reference);
    if (line < 1 || line != cmark_node_get_end_line(reference) || first < 1 || last < first) return defined;
    const std::string_view text = source_line(line);
    if (static_cast<std::size_t>(last) > text.size()) return defined;
    const std::string_view written =
        text.substr(static_cast<std::size_t>(first - 1), static_cast<std::size_t>(last - first + 1));
    if (written.size() < 4 || written.substr(0, 2) != "[^" || written.back() != ']') return defined;
    const std::string_view label = written.substr(2, written.size() - 3);
    if (!std::all_of(label.begin(), label.end(), label_char) || !ascii_iequal(label, defined)) return defined;
    return label;
  }

  std::string_view source_line(int line) {
    if (line_starts_.empty()) {
      line_starts_.push_back(0);
      for (std::size_t i = 0; i < source_.size(); ++i) {
        if (ends_line_at(source_, i)) line_starts_.push_back(i + 1);
      }
    }
    const auto index = static_cast<std::size_t>(line);
    if (index > line_starts_.size()) return {};
    const std::size_t begin = line_starts_[index - 1];
    std::size_t end = index < line_starts_.size() ? line_starts_[index] : source_.size();
    while (end > begin && (source_[end - 1] == '\n' || source_[end - 1] == '\r')) --end;
    return source_.substr(begin, end - begin);
  }

  std::string_view source_;
  cmark_node* document_;
  int first_appended_line_;
  const MarkdownEventSink& sink_;

  std::vector<Frame> frames_;
  std::map<int, std::string> labels_;  // footnote number -> label
  std::map<cmark_node*, std::string_view> definition_labels_;
  std::vector<Definition> definitions_;
  std::size_t next_definition_ = 0;  // the next definition still to be walked
  cmark_node* task_paragraph_ = nullptr;
  std::vector<std::size_t> line_starts_;
};

// Where a piece of a long text may end: at a line that starts an ATX heading
// ("#" to "######" and then a space, a tab or the line's end) after an empty
// line, at or after `from`. The heading line itself begins the next piece.
std::size_t next_piece_end(std::string_view text, std::size_t from) {
  std::size_t at = from < 2 ? 0 : from - 2;
  while ((at = text.find("\n\n#", at)) != std::string_view::npos) {
    const std::size_t hashes_from = at + 2;
    std::size_t hashes = hashes_from;
    while (hashes < text.size() && text[hashes] == '#') ++hashes;
    const std::size_t count = hashes - hashes_from;
    if (count <= 6 && (hashes == text.size() || text[hashes] == ' ' || text[hashes] == '\t' ||
                       text[hashes] == '\n' || text[hashes] == '\r')) {
      return hashes_from;
    }
    at = hashes;
  }
  return std::string_view::npos;
}

// Whether the last block of the document is a heading that starts on `line`:
// then every block before that line was closed by the time it was read, and
// what follows it is read from a fresh start, as if it began a text.
bool ends_with_heading_on_line(cmark_node* document, int line) {
  cmark_node* last = cmark_node_last_child(document);
  return last && node_type(last) == CMARK_NODE_HEADING && cmark_node_get_start_line(last) == line;
}

// Whether no "]:" of the first `lines` lines of the piece can end the label
// of a link reference definition. A definition anywhere in a text serves
// references anywhere in it, so a piece holding one cannot be read on its
// own. A definition only ever begins a paragraph (which may then turn into a
// setext heading or a table, or vanish when nothing else is left of it), so
// a "]:" is harmless in a code or HTML block, and in a paragraph, heading or
// table whose first character is not "[".
bool no_reference_definitions(std::string_view piece, cmark_node* document, int lines) {
  std::size_t at = piece.find("]:");
  if (at == std::string_view::npos) return true;
  std::vector<std::size_t> line_starts{0};
  for (std::size_t i = 0; i < piece.size(); ++i) {
    if (ends_line_at(piece, i)) line_starts.push_back(i + 1);
  }
  const auto first_char_is_bracket = [&](int line, int column) {
    if (line < 1 || static_cast<std::size_t>(line) > line_starts.size() || column < 1) return true;
    const std::size_t offset = line_starts[static_cast<std::size_t>(line) - 1] + static_cast<std::size_t>(column) - 1;
    return offset >= piece.size() || piece[offset] == '[';
  };
  struct Lines {
    int first;
    int last;
    bool harmless;
  };
  std::vector<Lines> blocks;  // the leaf blocks in document order
  std::unique_ptr<cmark_iter, IterFree> iter(cmark_iter_new(document));
  cmark_event_type event;
  while ((event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) {
    if (event != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(iter.get());
    const cmark_node_type type = node_type(node);
    const bool literal = type == CMARK_NODE_CODE_BLOCK || type == CMARK_NODE_HTML_BLOCK;
    const char* name = cmark_node_get_type_string(node);
    const bool prose = type == CMARK_NODE_PARAGRAPH || type == CMARK_NODE_HEADING ||
                       (name && std::string_view(name) == "table");
    const int first = cmark_node_get_start_line(node);
    if ((!literal && !prose) || first < 1) continue;
    // An HTML block closed on its first line is given an end before its start.
    const int last = std::max(first, last_line_of(node));
    blocks.push_back({first, last, literal || !first_char_is_bracket(first, cmark_node_get_start_column(node))});
  }
  std::size_t block = 0;
  int line = 1;
  std::size_t counted_to = 0;
  for (; at != std::string_view::npos; at = piece.find("]:", at + 2)) {
    for (; counted_to < at; ++counted_to) {
      if (ends_line_at(piece, counted_to)) ++line;
    }
    if (line > lines) break;
    while (block < blocks.size() && blocks[block].last < line) ++block;
    if (block == blocks.size() || blocks[block].first > line || !blocks[block].harmless) return false;
  }
  return true;
}

// The events of a text already made readable, with the footnote labels it
// may define. The parser drops footnote definitions that nothing refers to:
// one reference to each label, in paragraphs of their own after the text,
// keeps them; those paragraphs are not walked.
void parse_readable_markdown(std::string_view text, const std::vector<std::string_view>& labels,
                             const MarkdownEventSink& sink) {
  if (!labels.empty()) {
    std::string extended(text);
    if (!extended.empty() && extended.back() != '\n') extended.push_back('\n');
    extended.push_back('\n');
    const int first_appended_line = line_number_at(extended, extended.size());
    for (const std::string_view label : labels) {
      extended += "[^";
      extended += label;
      extended += "]\n\n";
    }
    NodePtr document = parse_tree(extended);
    if (appended_paragraphs_stand_apart(document.get(), first_appended_line)) {
      EventWalk(extended, document.get(), first_appended_line, sink).run();
      return;
    }
  }
  NodePtr document = parse_tree(text);
  EventWalk(text, document.get(), INT_MAX, sink).run();
}

}  // namespace

bool parse_markdown_events_in_pieces(std::string_view markdown, const MarkdownEventSink& sink,
                                     std::size_t piece_bytes) {
  const std::optional<std::string> mended = readable_text(markdown);
  const std::string_view text = mended ? std::string_view(*mended) : markdown;
  // Footnotes are numbered and placed over the whole text.
  if (const auto labels = candidate_definition_labels(text); !labels.empty()) {
    parse_readable_markdown(text, labels, sink);
    return true;
  }
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = next_piece_end(text, start + std::max<std::size_t>(piece_bytes, 1));
    const std::size_t heading_end = end == std::string_view::npos ? end : text.find('\n', end);
    if (heading_end != std::string_view::npos && heading_end + 1 < text.size()) {
      // The piece is read with the heading line that follows it, to see that
      // the heading stands on its own; the walk leaves the heading to the
      // next piece.
      const std::string_view piece = text.substr(start, heading_end + 1 - start);
      const int heading_line = line_number_at(piece, end - start);
      NodePtr document = parse_tree(piece);
      if (ends_with_heading_on_line(document.get(), heading_line)) {
        if (!no_reference_definitions(piece, document.get(), heading_line - 1)) return false;
        EventWalk(piece, document.get(), heading_line, sink).run();
        start = end;
        continue;
      }
      // An open code or HTML block runs on over the heading: the rest is read
      // whole.
    }
    // Read from the start, the rest is the whole text and may hold anything.
    const std::string_view rest = text.substr(start);
    NodePtr document = parse_tree(rest);
    if (start > 0 && !no_reference_definitions(rest, document.get(), INT_MAX)) return false;
    EventWalk(rest, document.get(), INT_MAX, sink).run();
    return true;
  }
  return true;
}

void parse_markdown_events(std::string_view markdown, const MarkdownEventSink& sink) {
  const std::optional<std::string> mended = readable_text(markdown);
  const std::string_view text = mended ? std::string_view(*mended) : markdown;
  parse_readable_markdown(text, candidate_definition_labels(text), sink);
}

}  // namespace quendrel
