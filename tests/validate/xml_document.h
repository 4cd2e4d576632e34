// An XML document parsed by libxml2, strictly (no recovery, no network),
// for tests that check what panelhost writes is well formed and holds what
// it should; XPath for looking into it.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <string>
#include <vector>

namespace validate_test {

class XmlDocument {
public:
    explicit XmlDocument(const std::string& text) {
        xmlSetStructuredErrorFunc(&errors_, [](void* sink, auto* e) {
            *static_cast<std::string*>(sink) += e->message ? e->message : "?";
        });
        doc_ = xmlReadMemory(text.data(), static_cast<int>(text.size()), "report.xml", "UTF-8", XML_PARSE_NONET);
        xmlSetStructuredErrorFunc(nullptr, nullptr);
    }
    ~XmlDocument() { xmlFreeDoc(doc_); }
    XmlDocument(const XmlDocument&) = delete;
    XmlDocument& operator=(const XmlDocument&) = delete;

    // Well formed: parsed, with no error on the way.
    bool ok() const { return doc_ != nullptr && errors_.empty(); }
    const std::string& errors() const { return errors_; }

    // The nodes an XPath expression selects.
    std::vector<xmlNodePtr> select(const std::string& xpath) const {
        std::vector<xmlNodePtr> out;
        if (!doc_) return out;
        xmlXPathContextPtr context = xmlXPathNewContext(doc_);
        xmlXPathObjectPtr found = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(xpath.c_str()), context);
        if (found && found->nodesetval)
            for (int i = 0; i < found->nodesetval->nodeNr; ++i) out.push_back(found->nodesetval->nodeTab[i]);
        xmlXPathFreeObject(found);
        xmlXPathFreeContext(context);
        return out;
    }

    static std::string attribute(xmlNodePtr node, const char* name) {
        xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
        std::string out = value ? reinterpret_cast<const char*>(value) : "";
        xmlFree(value);
        return out;
    }
    static std::string text(xmlNodePtr node) {
        xmlChar* value = xmlNodeGetContent(node);
        std::string out = value ? reinterpret_cast<const char*>(value) : "";
        xmlFree(value);
        return out;
    }

private:
    std::string errors_;
    xmlDocPtr doc_ = nullptr;
};

}  // namespace validate_test
