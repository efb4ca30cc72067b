#include "infrastructure/export/docx_document.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <utility>

#include "infrastructure/export/unicode_text.h"

namespace quendrel {
namespace {

constexpr std::string_view kXmlDeclaration =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kWordNamespace = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view kRelationshipsNamespace =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Appends text as XML character data (or, with `in_attribute`, as the value
// of a double-quoted attribute): the reserved characters escaped, a carriage
// return kept as a reference (a literal one would be read as a line feed),
// and whatever XML 1.0 cannot hold left out.
void append_xml(std::string& out, std::string_view text, bool in_attribute) {
  std::size_t plain_from = 0;
  std::size_t i = 0;
  const auto flush_plain = [&] { out.append(text.substr(plain_from, i - plain_from)); };
  while (i < text.size()) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    if (b >= 0x80) {
      const export_text::DecodedChar d = export_text::decode_utf8_at(text, i);
      if (d.valid && export_text::xml_allows(d.code_point)) {
        i += d.length;
        continue;
      }
      flush_plain();
      i += d.length;
      plain_from = i;
      continue;
    }
    std::string_view replacement;
    bool drop = false;
    switch (b) {
      case '&':
        replacement = "&amp;";
        break;
      case '<':
        replacement = "&lt;";
        break;
      case '>':
        replacement = "&gt;";
        break;
      case '"':
        if (in_attribute) replacement = "&quot;";
        break;
      case '\r':
        replacement = "&#13;";
        break;
      case '\n':
        if (in_attribute) replacement = "&#10;";
        break;
      case '\t':
        if (in_attribute) replacement = "&#9;";
        break;
      default:
        drop = b < 0x20;
        break;
    }
    if (replacement.empty() && !drop) {
      ++i;
      continue;
    }
    flush_plain();
    out.append(replacement);
    ++i;
    plain_from = i;
  }
  flush_plain();
}

void append_number(std::string& out, std::uint64_t value) {
  out += std::to_string(value);
}

std::uint64_t saturating_twips(std::uint64_t base, std::uint64_t step, std::uint64_t count) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (count != 0 && step > (kMax - base) / count) return kMax;
  return base + step * count;
}

// Paragraph properties by kind, children in schema order: keepNext,
// spacing, ind, outlineLvl, then the paragraph mark's run properties.
void append_paragraph_properties(std::string& out, const BlockStyle& style) {
  out += "<w:pPr>";
  switch (style.kind) {
    case BlockKind::Paragraph:
      out += "<w:spacing w:after=\"120\" w:line=\"276\"/>";
      break;
    case BlockKind::Heading:
      out += "<w:keepNext/><w:spacing w:before=\"240\" w:after=\"120\"/><w:outlineLvl w:val=\"";
      append_number(out, static_cast<std::uint64_t>(std::clamp(style.heading_level - 1, 0, 9)));
      out += "\"/>";
      break;
    case BlockKind::ListItem:
      out += "<w:spacing w:after=\"60\"/><w:ind w:left=\"";
      append_number(out, saturating_twips(360, 360, style.depth));
      out += "\"/>";
      break;
    case BlockKind::Quote:
      out += "<w:spacing w:after=\"120\"/><w:ind w:left=\"";
      append_number(out, saturating_twips(480, 360, style.depth));
      out += "\"/><w:rPr><w:color w:val=\"595959\"/></w:rPr>";
      break;
    case BlockKind::CodeBlock:
      out += "<w:spacing w:after=\"120\" w:line=\"240\"/><w:ind w:left=\"360\"/>";
      break;
  }
  out += "</w:pPr>";
}

int heading_size(int level) {
  switch (level) {
    case 1:
      return 36;
    case 2:
      return 30;
    case 3:
      return 26;
    default:
      return 23;
  }
}

// Run properties of one collected run in its block, children in schema
// order: rFonts, b, bCs, i, iCs, strike, color, sz, szCs, u, shd. Empty when
// the run takes the document defaults.
std::string run_properties(const TextRun& run, const BlockStyle& style) {
  const bool heading = style.kind == BlockKind::Heading;
  const bool code = style.kind == BlockKind::CodeBlock || run.code != 0;
  const bool bold = run.strong != 0 || heading;
  const bool link = run.link.has_value();
  const int size = heading ? heading_size(style.heading_level) : (code ? 20 : 0);
  if (!bold && run.emphasis == 0 && run.strikethrough == 0 && !link && !code) return {};

  std::string out = "<w:rPr>";
  if (code) out += "<w:rFonts w:ascii=\"Consolas\" w:hAnsi=\"Consolas\" w:eastAsia=\"Microsoft YaHei\"/>";
  if (bold) out += "<w:b/><w:bCs/>";
  if (run.emphasis != 0) out += "<w:i/><w:iCs/>";
  if (run.strikethrough != 0) out += "<w:strike/>";
  if (link) out += "<w:color w:val=\"0563C1\"/>";
  if (size != 0) {
    out += "<w:sz w:val=\"" + std::to_string(size) + "\"/><w:szCs w:val=\"" + std::to_string(size) + "\"/>";
  }
  if (link) out += "<w:u w:val=\"single\"/>";
  if (code) out += "<w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"F2F2F2\"/>";
  out += "</w:rPr>";
  return out;
}

void append_word_run(std::string& out, const std::string& properties, std::size_t breaks,
                     std::string_view piece) {
  out += "<w:r>";
  out += properties;
  for (std::size_t b = 0; b < breaks; ++b) out += "<w:br w:type=\"textWrapping\"/>";
  out += "<w:t xml:space=\"preserve\">";
  append_xml(out, piece, false);
  out += "</w:t></w:r>";
}

// A text-wrapping width per column of a table: the text width of an A4 page
// with one-inch margins, shared equally.
constexpr std::uint64_t kTableTextWidth = 9026;

}  // namespace

const std::string& DocxHyperlinks::id_for(const std::string& url) {
  auto it = ids_.find(url);
  if (it == ids_.end()) {
    it = ids_.emplace(url, "rId" + std::to_string(order_.size() + 2)).first;
    order_.push_back(&*it);
  }
  return it->second;
}

std::string DocxHyperlinks::relationships_xml() const {
  std::string out(kXmlDeclaration);
  out += "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  out +=
      "<Relationship Id=\"rId1\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
      "Target=\"styles.xml\"/>";
  for (const auto* entry : order_) {
    out += "<Relationship Id=\"";
    out += entry->second;
    out +=
        "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink\" Target=\"";
    append_xml(out, entry->first, true);
    out += "\" TargetMode=\"External\"/>";
  }
  out += "</Relationships>";
  return out;
}

void build_docx_paragraph(std::string& out, const ParagraphBlock& block, DocxHyperlinks& links) {
  out += "<w:p>";
  append_paragraph_properties(out, block.style);
  // Line feeds become breaks in front of the next non-empty piece of text of
  // the paragraph, in that piece's own run; trailing ones give nothing.
  std::size_t breaks = 0;
  for (const TextRun& run : block.runs) {
    std::string properties;
    bool have_properties = false;
    const std::string_view text = run.text;
    std::size_t from = 0;
    while (true) {
      const std::size_t feed = text.find('\n', from);
      const std::string_view piece =
          text.substr(from, feed == std::string_view::npos ? std::string_view::npos : feed - from);
      if (!piece.empty()) {
        if (!have_properties) {
          properties = run_properties(run, block.style);
          have_properties = true;
        }
        if (run.link) {
          out += "<w:hyperlink r:id=\"";
          out += links.id_for(*run.link);
          out += "\">";
          append_word_run(out, properties, breaks, piece);
          out += "</w:hyperlink>";
        } else {
          append_word_run(out, properties, breaks, piece);
        }
        breaks = 0;
      }
      if (feed == std::string_view::npos) break;
      ++breaks;
      from = feed + 1;
    }
  }
  out += "</w:p>";
}

void build_docx_table_rows(std::string& out, const std::vector<TableRow>& rows, DocxHyperlinks& links) {
  for (const TableRow& row : rows) {
    out += "<w:tr>";
    for (const TableCell& cell : row) {
      out += "<w:tc>";
      ParagraphBlock paragraph;
      paragraph.runs = cell;
      build_docx_paragraph(out, paragraph, links);
      out += "</w:tc>";
    }
    out += "</w:tr>";
  }
}

void begin_docx_document_xml(std::string& out) {
  out += kXmlDeclaration;
  out += "<w:document xmlns:w=\"";
  out += kWordNamespace;
  out += "\" xmlns:r=\"";
  out += kRelationshipsNamespace;
  out += "\"><w:body>";
}

void append_docx_block(std::string& out, const DocxBlock& block, DocxHyperlinks& links) {
  if (const auto* paragraph = std::get_if<ParagraphBlock>(&block)) {
    build_docx_paragraph(out, *paragraph, links);
    return;
  }
  const auto& table = std::get<TableBlock>(block);
  std::size_t columns = 1;
  for (const auto& row : table.rows) columns = std::max(columns, row.size());
  out += "<w:tbl><w:tblPr><w:tblW w:w=\"0\" w:type=\"auto\"/><w:tblBorders>";
  for (const char* side : {"top", "left", "bottom", "right", "insideH", "insideV"}) {
    out += "<w:";
    out += side;
    out += " w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>";
  }
  out += "</w:tblBorders><w:tblLayout w:type=\"autofit\"/></w:tblPr><w:tblGrid>";
  const std::string column = "<w:gridCol w:w=\"" + std::to_string(kTableTextWidth / columns) + "\"/>";
  for (std::size_t c = 0; c < columns; ++c) out += column;
  out += "</w:tblGrid>";
  build_docx_table_rows(out, table.rows, links);
  out += "</w:tbl>";
}

void end_docx_document_xml(std::string& out) {
  out +=
      "<w:sectPr><w:pgMar w:top=\"1440\" w:right=\"1440\" w:bottom=\"1440\" w:left=\"1440\" "
      "w:header=\"851\" w:footer=\"992\" w:gutter=\"0\"/></w:sectPr></w:body></w:document>";
}

std::string docx_document_xml(const std::vector<DocxBlock>& blocks, DocxHyperlinks& links) {
  std::size_t estimate = 1024;
  for (const auto& block : blocks) {
    if (const auto* p = std::get_if<ParagraphBlock>(&block)) {
      for (const auto& run : p->runs) estimate += run.text.size() + 96;
    }
  }
  std::string out;
  out.reserve(estimate);
  begin_docx_document_xml(out);
  for (const auto& block : blocks) append_docx_block(out, block, links);
  end_docx_document_xml(out);
  return out;
}

std::string docx_styles_xml() {
  std::string out(kXmlDeclaration);
  out += "<w:styles xmlns:w=\"";
  out += kWordNamespace;
  out +=
      "\"><w:docDefaults><w:rPrDefault><w:rPr>"
      "<w:rFonts w:ascii=\"Aptos\" w:hAnsi=\"Aptos\" w:eastAsia=\"Microsoft YaHei\" w:cs=\"Aptos\"/>"
      "<w:sz w:val=\"22\"/><w:szCs w:val=\"22\"/>"
      "</w:rPr></w:rPrDefault><w:pPrDefault><w:pPr><w:spacing w:after=\"120\" w:line=\"276\"/></w:pPr>"
      "</w:pPrDefault></w:docDefaults></w:styles>";
  return out;
}

std::string docx_content_types_xml() {
  std::string out(kXmlDeclaration);
  out +=
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/word/document.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
      "<Override PartName=\"/word/styles.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
      "</Types>";
  return out;
}

std::string docx_package_relationships_xml() {
  std::string out(kXmlDeclaration);
  out +=
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
      "Target=\"word/document.xml\"/></Relationships>";
  return out;
}

StructuredError word_render_failed_error() {
  return application_internal_error("application.word_render_failed",
                                    "The Word document could not be generated", true);
}

namespace {

// Raw deflate of the parts of one package, each fed in pieces. The stream is
// kept per thread and reset between parts: setting one up and tearing it down
// for every part allocates and releases a few hundred KiB each time, which
// costs more than compressing a small document. Without flushes between
// pieces, the compressed bytes do not depend on how the input was divided.
class Deflater {
 public:
  Deflater() = default;
  ~Deflater() {
    if (ready_) deflateEnd(&stream_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  bool begin() {
    if (!ready_) {
      stream_ = z_stream{};
      if (deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
          Z_OK) {
        return false;
      }
      ready_ = true;
      return true;
    }
    return deflateReset(&stream_) == Z_OK;
  }

  // Compresses the input, appending what comes out to `output`; `last` ends
  // the stream.
  bool feed(std::string_view input, bool last, std::string& output) {
    constexpr std::size_t kChunk = std::size_t{1} << 30;
    constexpr std::size_t kRoom = std::size_t{64} << 10;
    while (true) {
      const std::size_t in_now = std::min(input.size(), kChunk);
      stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
      stream_.avail_in = static_cast<uInt>(in_now);
      const std::size_t produced = output.size();
      // Room for what this step may give; the string's own growth keeps the
      // appends amortised.
      const std::size_t room = std::max(kRoom, std::min(in_now / 4, kChunk));
      output.resize(produced + room);
      stream_.next_out = reinterpret_cast<Bytef*>(output.data() + produced);
      stream_.avail_out = static_cast<uInt>(room);
      const bool finishing = last && in_now == input.size();
      const int status = deflate(&stream_, finishing ? Z_FINISH : Z_NO_FLUSH);
      output.resize(produced + room - stream_.avail_out);
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) return false;
      input.remove_prefix(in_now - stream_.avail_in);
      if (status == Z_STREAM_END) return true;
      if (!finishing && input.empty() && stream_.avail_out != 0) return true;
    }
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

void put_u16(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}
void put_u32(std::string& out, std::uint32_t value) {
  put_u16(out, value & 0xFFFF);
  put_u16(out, value >> 16);
}
void patch_u32(std::string& out, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The DOS date and time every entry carries: 1980-01-02 00:00 UTC read in
// local time, the second day DOS times can hold, so that no time zone pushes
// it before 1980 (entries carry no real time, so equal documents give equal
// bytes).
std::pair<std::uint16_t, std::uint16_t> entry_dos_time() {
  constexpr std::time_t kEntryTime = 315619200;
  std::tm tm{};
  if (!localtime_r(&kEntryTime, &tm)) return {0, (1 << 5) | 2};
  if (tm.tm_year < 80) tm.tm_year = 80;
  const auto time = static_cast<std::uint16_t>((tm.tm_hour << 11) + (tm.tm_min << 5) + (tm.tm_sec >> 1));
  const auto date =
      static_cast<std::uint16_t>(((tm.tm_year + 1900 - 1980) << 9) + ((tm.tm_mon + 1) << 5) + tm.tm_mday);
  return {time, date};
}

// A ZIP archive of deflated entries written straight into one byte string:
// each entry's local header, then its data as the deflater gives it, the
// header's checksum and sizes filled in when the entry ends, and the central
// directory last. The layout is the plain one: no extra fields, no data
// descriptors, entries made on Unix with mode 0666; an archive or entry past
// 4 GiB, which would need ZIP64 records, is refused.
class ZipWriter {
 public:
  explicit ZipWriter(std::string& out) : out_(out) {}

  bool begin_entry(std::string_view name) {
    if (!deflater().begin() || name.size() > 0xFFFF) return false;
    Entry entry;
    entry.name = std::string(name);
    entry.offset = out_.size();
    entry.crc = static_cast<std::uint32_t>(crc32_z(0, Z_NULL, 0));
    put_u32(out_, 0x04034b50);
    put_local_fields(entry);
    out_ += name;
    entries_.push_back(std::move(entry));
    data_from_ = out_.size();
    return true;
  }

  bool write(std::string_view data) {
    Entry& entry = entries_.back();
    entry.crc = static_cast<std::uint32_t>(
        crc32_z(entry.crc, reinterpret_cast<const Bytef*>(data.data()), data.size()));
    entry.size += data.size();
    return deflater().feed(data, false, out_);
  }

  bool end_entry() {
    Entry& entry = entries_.back();
    if (!deflater().feed({}, true, out_)) return false;
    entry.compressed = out_.size() - data_from_;
    if (!fits(entry.size) || !fits(entry.compressed)) return false;
    patch_u32(out_, entry.offset + 14, entry.crc);
    patch_u32(out_, entry.offset + 18, static_cast<std::uint32_t>(entry.compressed));
    patch_u32(out_, entry.offset + 22, static_cast<std::uint32_t>(entry.size));
    return true;
  }

  bool add(std::string_view name, std::string_view data) {
    return begin_entry(name) && write(data) && end_entry();
  }

  bool finish() {
    const std::size_t directory = out_.size();
    for (const Entry& entry : entries_) {
      if (!fits(entry.offset)) return false;
      put_u32(out_, 0x02014b50);
      put_u16(out_, 0x033F);  // made by: Unix, version 6.3
      put_local_fields(entry);
      put_u16(out_, 0);           // comment length
      put_u16(out_, 0);           // disk number
      put_u16(out_, 0);           // internal attributes
      put_u32(out_, 0x81B60000);  // external attributes: a regular file, mode 0666
      put_u32(out_, static_cast<std::uint32_t>(entry.offset));
      out_ += entry.name;
    }
    const std::size_t directory_size = out_.size() - directory;
    if (!fits(directory) || !fits(directory_size) || entries_.size() > 0xFFFF) return false;
    put_u32(out_, 0x06054b50);
    put_u16(out_, 0);  // this disk
    put_u16(out_, 0);  // the directory's disk
    put_u16(out_, static_cast<std::uint32_t>(entries_.size()));
    put_u16(out_, static_cast<std::uint32_t>(entries_.size()));
    put_u32(out_, static_cast<std::uint32_t>(directory_size));
    put_u32(out_, static_cast<std::uint32_t>(directory));
    put_u16(out_, 0);  // comment length
    return true;
  }

 private:
  struct Entry {
    std::string name;
    std::size_t offset = 0;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::uint64_t compressed = 0;
  };

  static bool fits(std::uint64_t value) { return value < 0xFFFFFFFFULL; }

  static Deflater& deflater() {
    thread_local Deflater deflater;
    return deflater;
  }

  // The fields local header and directory entry share, from the version
  // needed to the extra field's length.
  void put_local_fields(const Entry& entry) {
    static const std::pair<std::uint16_t, std::uint16_t> dos_time = entry_dos_time();
    put_u16(out_, 20);  // version needed: deflate
    put_u16(out_, 0);   // flags
    put_u16(out_, 8);   // deflate
    put_u16(out_, dos_time.first);
    put_u16(out_, dos_time.second);
    put_u32(out_, entry.crc);
    put_u32(out_, static_cast<std::uint32_t>(entry.compressed));
    put_u32(out_, static_cast<std::uint32_t>(entry.size));
    put_u16(out_, static_cast<std::uint32_t>(entry.name.size()));
    put_u16(out_, 0);  // extra field length
  }

  std::string& out_;
  std::vector<Entry> entries_;
  std::size_t data_from_ = 0;
};

// The document part is handed to the deflater in pieces of about this size
// as it is laid out.
constexpr std::size_t kDocumentPiece = std::size_t{256} << 10;
// The Markdown is parsed in pieces of about this size where it reads the
// same; its parsed tree takes many times the text's own size.
constexpr std::size_t kMarkdownPiece = std::size_t{1} << 20;

enum class PackageOutcome { Written, Failed, ReadWhole };

// Thrown from the walk when the caller's stop answers true, and caught at
// the render's top: the walk holds its tree only through owners.
struct RenderStopped {};

// Writes the whole package into `bytes`. With `in_pieces`, the Markdown is
// parsed piece by piece; ReadWhole says the text must be parsed whole
// instead (what was written is then to be discarded).
PackageOutcome write_package(std::string_view markdown, bool in_pieces, const std::function<bool()>& stop,
                             std::string& bytes) {
  ZipWriter zip(bytes);
  DocxHyperlinks links;
  bool ok = zip.add("[Content_Types].xml", docx_content_types_xml()) &&
            zip.add("_rels/.rels", docx_package_relationships_xml()) && zip.begin_entry("word/document.xml");
  if (!ok) return PackageOutcome::Failed;

  // The body is laid out block by block as the walk completes them, and
  // deflated piece by piece: neither the collected blocks nor the whole
  // document part is ever held.
  std::string xml;
  xml.reserve(kDocumentPiece + (kDocumentPiece >> 2));
  begin_docx_document_xml(xml);
  DocxRenderState state([&](DocxBlock&& block) {
    if (stop && stop()) throw RenderStopped{};
    append_docx_block(xml, block, links);
    if (xml.size() >= kDocumentPiece) {
      ok = ok && zip.write(xml);
      xml.clear();
    }
  });
  const auto handle = [&](const MarkdownEvent& event) { state.handle(event); };
  if (!in_pieces) {
    parse_markdown_events(markdown, handle);
  } else if (!parse_markdown_events_in_pieces(markdown, handle, kMarkdownPiece)) {
    return PackageOutcome::ReadWhole;
  }
  std::move(state).finish();
  end_docx_document_xml(xml);
  ok = ok && zip.write(xml) && zip.end_entry();
  ok = ok && zip.add("word/_rels/document.xml.rels", links.relationships_xml()) &&
       zip.add("word/styles.xml", docx_styles_xml()) && zip.finish();
  return ok ? PackageOutcome::Written : PackageOutcome::Failed;
}

}  // namespace

Result<std::string> render_markdown_to_docx(std::string_view markdown, const std::function<bool()>& stop) {
  try {
    std::string bytes;
    PackageOutcome outcome = write_package(markdown, true, stop, bytes);
    if (outcome == PackageOutcome::ReadWhole) {
      bytes.clear();
      outcome = write_package(markdown, false, stop, bytes);
    }
    if (outcome != PackageOutcome::Written) return fail(word_render_failed_error());
    return bytes;
  } catch (const RenderStopped&) {
    return fail(word_render_failed_error());
  } catch (const std::exception&) {
    // Running out of memory while building the parts is the writer failing.
    return fail(word_render_failed_error());
  }
}

}  // namespace quendrel
