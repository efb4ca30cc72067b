// Reads a .docx package back in the tests: its entries through libzip, its
// XML parts through libxml2, queried with XPath.
#pragma once

#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <zip.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quendrel::test {

// One archive member with its data already inflated; compression holds the method the archive
// records for it.
struct ZipEntry {
  std::string data;
  int compression = -1;  // ZIP_CM_*
};

// Every entry of the archive, in archive order; empty when it cannot be read.
inline std::vector<std::pair<std::string, ZipEntry>> read_zip(const std::string& bytes) {
  std::vector<std::pair<std::string, ZipEntry>> entries;
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the buffer with the caller: libzip reads straight from bytes, which must outlive
  // the archive.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  // ZIP_CHECKCONS adds consistency checks on the archive's structure, so a malformed package fails
  // to open.
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
  if (!archive) {
    // A successful open takes the source over and zip_close releases it. After a failed open it
    // still belongs to this function.
    if (source) zip_source_free(source);
    zip_error_fini(&error);
    return entries;
  }
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
    ZipEntry entry;
    entry.compression = st.comp_method;
    entry.data.resize(st.size);
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (file) {
      zip_fread(file, entry.data.data(), st.size);
      zip_fclose(file);
    }
    entries.emplace_back(st.name, std::move(entry));
  }
  zip_close(archive);
  zip_error_fini(&error);
  return entries;
}

// Gives the parts by name for lookup, which loses the archive order. If a name occurs twice, the
// later entry wins.
inline std::map<std::string, std::string> zip_parts(const std::string& bytes) {
  std::map<std::string, std::string> parts;
  for (auto& [name, entry] : read_zip(bytes)) parts[name] = std::move(entry.data);
  return parts;
}

// Owns a parsed part and its XPath context. Nodes returned by nodes() point into the document and
// must not be used after this object is gone.
class XmlDocument {
 public:
  // Parses strictly: no recovery, no network, no entity expansion.
  explicit XmlDocument(const std::string& text)
      : doc_(
            xmlReadMemory(text.data(), static_cast<int>(text.size()), "part.xml", "UTF-8", XML_PARSE_NONET)) {
    // After a failed parse both pointers stay null, and queries return empty results instead of
    // crashing.
    if (doc_) {
      context_.reset(xmlXPathNewContext(doc_.get()));
      // XPath resolves prefixes through this table, not through the part's own declarations, so a
      // query using an unregistered prefix fails to evaluate.
      const auto ns = [&](const char* prefix, const char* uri) {
        xmlXPathRegisterNs(context_.get(), reinterpret_cast<const xmlChar*>(prefix),
                           reinterpret_cast<const xmlChar*>(uri));
      };
      ns("w", "http://schemas.openxmlformats.org/wordprocessingml/2006/main");
      ns("r", "http://schemas.openxmlformats.org/officeDocument/2006/relationships");
      ns("rel", "http://schemas.openxmlformats.org/package/2006/relationships");
      ns("ct", "http://schemas.openxmlformats.org/package/2006/content-types");
    }
  }

  bool ok() const { return doc_ != nullptr; }

  // A relative path starts at the given node, or at the root element without one; a path with a
  // leading slash starts at the document either way.
  std::vector<xmlNodePtr> nodes(const std::string& xpath, xmlNodePtr at = nullptr) const {
    std::vector<xmlNodePtr> found;
    if (!context_) return found;
    // Set on each call, because the context is shared and would otherwise keep the node of the
    // previous query.
    context_->node = at ? at : xmlDocGetRootElement(doc_.get());
    std::unique_ptr<xmlXPathObject, decltype(&xmlXPathFreeObject)> result(
        xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(xpath.c_str()), context_.get()),
        xmlXPathFreeObject);
    // The node set is null when the expression gives a number or a string.
    if (result && result->nodesetval) {
      for (int i = 0; i < result->nodesetval->nodeNr; ++i) found.push_back(result->nodesetval->nodeTab[i]);
    }
    return found;
  }

  // The text value of an XPath expression (string(...), count(...)).
  std::string value(const std::string& xpath, xmlNodePtr at = nullptr) const {
    if (!context_) return {};
    context_->node = at ? at : xmlDocGetRootElement(doc_.get());
    std::unique_ptr<xmlXPathObject, decltype(&xmlXPathFreeObject)> result(
        xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(xpath.c_str()), context_.get()),
        xmlXPathFreeObject);
    if (!result) return {};
    // Whole numbers are written without a fraction, so a count of two compares equal to "2".
    std::unique_ptr<xmlChar, decltype(xmlFree)> text(xmlXPathCastToString(result.get()), xmlFree);
    return text ? reinterpret_cast<const char*>(text.get()) : "";
  }

 private:
  struct DocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
  };
  struct ContextFree {
    void operator()(xmlXPathContext* c) const { xmlXPathFreeContext(c); }
  };
  std::unique_ptr<xmlDoc, DocFree> doc_;
  // Declared after doc_ so that it is destroyed first, as the context refers to the document.
  std::unique_ptr<xmlXPathContext, ContextFree> context_;
};

// Local names of the element children of a node, in order.
inline std::vector<std::string> child_names(xmlNodePtr node) {
  std::vector<std::string> names;
  // A null node gives an empty list. Text and comments between the elements are passed over.
  for (xmlNodePtr c = node ? node->children : nullptr; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) names.emplace_back(reinterpret_cast<const char*>(c->name));
  }
  return names;
}

}  // namespace quendrel::test
