#include "infrastructure/export/docx_document.h"

#include <zip.h>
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

std::string docx_document_xml(const std::vector<DocxBlock>& blocks, DocxHyperlinks& links) {
  std::size_t estimate = 1024;
  for (const auto& block : blocks) {
    if (const auto* p = std::get_if<ParagraphBlock>(&block)) {
      for (const auto& run : p->runs) estimate += run.text.size() + 96;
    }
  }
  std::string out;
  out.reserve(estimate);
  out += kXmlDeclaration;
  out += "<w:document xmlns:w=\"";
  out += kWordNamespace;
  out += "\" xmlns:r=\"";
  out += kRelationshipsNamespace;
  out += "\"><w:body>";
  for (const auto& block : blocks) {
    if (const auto* paragraph = std::get_if<ParagraphBlock>(&block)) {
      build_docx_paragraph(out, *paragraph, links);
      continue;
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
  out +=
      "<w:sectPr><w:pgMar w:top=\"1440\" w:right=\"1440\" w:bottom=\"1440\" w:left=\"1440\" "
      "w:header=\"851\" w:footer=\"992\" w:gutter=\"0\"/></w:sectPr></w:body></w:document>";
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

// Raw deflate of one part. The stream is kept per thread and reset between
// parts: setting one up and tearing it down for every part (as the ZIP
// library does on its own) allocates and releases a few hundred KiB each
// time, which costs more than compressing a small document.
class Deflater {
 public:
  Deflater() = default;
  ~Deflater() {
    if (ready_) deflateEnd(&stream_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  bool compress(std::string_view input, std::string& output) {
    if (!ready_) {
      stream_ = z_stream{};
      if (deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
          Z_OK) {
        return false;
      }
      ready_ = true;
    } else if (deflateReset(&stream_) != Z_OK) {
      return false;
    }
    output.clear();
    output.resize(std::max<std::size_t>(64, input.size() / 4));
    constexpr std::size_t kChunk = std::size_t{1} << 30;
    std::size_t produced = 0;
    while (true) {
      const std::size_t in_now = std::min(input.size(), kChunk);
      stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
      stream_.avail_in = static_cast<uInt>(in_now);
      if (produced == output.size()) output.resize(output.size() * 2);
      const std::size_t out_room = std::min(output.size() - produced, kChunk);
      stream_.next_out = reinterpret_cast<Bytef*>(output.data() + produced);
      stream_.avail_out = static_cast<uInt>(out_room);
      const bool last = in_now == input.size();
      const int status = deflate(&stream_, last ? Z_FINISH : Z_NO_FLUSH);
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) return false;
      input.remove_prefix(in_now - stream_.avail_in);
      produced += out_room - stream_.avail_out;
      if (status == Z_STREAM_END) break;
    }
    output.resize(produced);
    return true;
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

std::uint32_t crc_of(std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32_z(crc32_z(0, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

// One part handed to the ZIP writer already deflated, with its size and
// checksum, so the writer stores it as it is.
struct DeflatedPart {
  DeflatedPart() { zip_error_init(&error); }
  ~DeflatedPart() { zip_error_fini(&error); }
  DeflatedPart(const DeflatedPart&) = delete;
  DeflatedPart& operator=(const DeflatedPart&) = delete;

  std::string compressed;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  std::size_t offset = 0;
  zip_error_t error;
};

zip_int64_t deflated_part_source(void* user, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* part = static_cast<DeflatedPart*>(user);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      part->offset = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      const std::size_t n = std::min<std::size_t>(length, part->compressed.size() - part->offset);
      std::memcpy(data, part->compressed.data() + part->offset, n);
      part->offset += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_STAT: {
      if (length < sizeof(zip_stat_t)) return -1;
      auto* stat = static_cast<zip_stat_t*>(data);
      zip_stat_init(stat);
      stat->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
      stat->size = part->size;
      stat->comp_size = part->compressed.size();
      stat->comp_method = ZIP_CM_DEFLATE;
      stat->crc = part->crc;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&part->error, data, length);
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&part->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

class ZipBuffer {
 public:
  ZipBuffer() {
    zip_error_init(&error_);
    source_ = zip_source_buffer_create(nullptr, 0, 0, &error_);
  }
  ~ZipBuffer() {
    if (archive_) zip_discard(archive_);
    if (source_) zip_source_free(source_);
    zip_error_fini(&error_);
  }
  ZipBuffer(const ZipBuffer&) = delete;
  ZipBuffer& operator=(const ZipBuffer&) = delete;

  bool open() {
    if (!source_) return false;
    archive_ = zip_open_from_source(source_, ZIP_TRUNCATE, &error_);
    if (!archive_) return false;
    // The archive now holds the buffer; a reference of our own keeps the
    // bytes readable after the archive is closed.
    zip_source_keep(source_);
    return true;
  }

  // The part must outlive the call to close_into. Every entry is dated
  // alike (entries carry no real time, so equal documents give equal bytes).
  bool add(const char* name, DeflatedPart& part) {
    zip_source_t* source = zip_source_function(archive_, deflated_part_source, &part);
    if (!source) return false;
    const zip_int64_t index = zip_file_add(archive_, name, source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      return false;
    }
    const auto at = static_cast<zip_uint64_t>(index);
    constexpr std::time_t kEntryTime = 315619200;  // 1980-01-02, the second day DOS times can hold
    return zip_set_file_compression(archive_, at, ZIP_CM_DEFLATE, 0) == 0 &&
           zip_file_set_mtime(archive_, at, kEntryTime, 0) == 0;
  }

  bool close_into(std::string& bytes) {
    if (zip_close(archive_) != 0) return false;
    archive_ = nullptr;
    if (zip_source_open(source_) != 0) return false;
    bool ok = zip_source_seek(source_, 0, SEEK_END) == 0;
    const zip_int64_t size = ok ? zip_source_tell(source_) : -1;
    ok = size >= 0 && zip_source_seek(source_, 0, SEEK_SET) == 0;
    if (ok) {
      bytes.resize(static_cast<std::size_t>(size));
      ok = zip_source_read(source_, bytes.data(), static_cast<zip_uint64_t>(size)) == size;
    }
    zip_source_close(source_);
    return ok;
  }

 private:
  zip_error_t error_;
  zip_source_t* source_ = nullptr;
  zip_t* archive_ = nullptr;
};

}  // namespace

Result<std::string> render_markdown_to_docx(std::string_view markdown) {
  try {
    const std::vector<DocxBlock> blocks = collect_docx_blocks(markdown);
    DocxHyperlinks links;
    std::string document = docx_document_xml(blocks, links);
    std::string relationships = links.relationships_xml();
    const std::string texts[] = {docx_content_types_xml(), docx_package_relationships_xml(),
                                 std::move(document), std::move(relationships), docx_styles_xml()};
    const char* names[] = {"[Content_Types].xml", "_rels/.rels", "word/document.xml",
                           "word/_rels/document.xml.rels", "word/styles.xml"};
    thread_local Deflater deflater;
    DeflatedPart parts[std::size(texts)];  // outlive the archive, which reads them until it is gone
    ZipBuffer zip;
    if (!zip.open()) return fail(word_render_failed_error());
    for (std::size_t i = 0; i < std::size(texts); ++i) {
      DeflatedPart& part = parts[i];
      part.size = texts[i].size();
      part.crc = crc_of(texts[i]);
      if (!deflater.compress(texts[i], part.compressed) || !zip.add(names[i], part)) {
        return fail(word_render_failed_error());
      }
    }
    std::string bytes;
    if (!zip.close_into(bytes)) return fail(word_render_failed_error());
    return bytes;
  } catch (const std::exception&) {
    // Running out of memory while building the parts is the writer failing.
    return fail(word_render_failed_error());
  }
}

}  // namespace quendrel
