#include "panelfile/token_reads.h"

#include <gauge/records.h>

namespace panelhost::panelfile {

void TokenReads::add_tree(const panel::ElementTree& tree) {
    for (const auto& e : tree.elements)
        if (e.has_source && e.source_token != 0) tokens_.insert(e.source_token);
}

void TokenReads::add_module(const panel::Host& host, const panel::GaugeModule& module) {
    for (std::uint32_t header : module.gauges())
        if (auto tree = host.read_tree(header)) add_tree(*tree);
}

void TokenReads::write(const trace::Record& record) {
    if (const auto* look_up = std::get_if<trace::PanelService>(&record.event))
        if (look_up->token != 0) tokens_.insert(look_up->token);
    if (const auto* service = std::get_if<trace::Service>(&record.event))
        if (service->code == gauge::kServicePreUpdate) cycled_ = true;
}

std::vector<std::string> unread_token_warnings(
    const std::set<std::uint32_t>& read, const std::vector<std::pair<std::uint32_t, std::string>>& wanted,
    const TokenNames& names) {
    std::vector<std::string> out;
    std::set<std::uint32_t> said;
    for (const auto& [token, option] : wanted) {
        if (read.contains(token) || !said.insert(token).second) continue;
        out.push_back(option + ": token " + names.describe(token) + " is read by no loaded gauge");
    }
    return out;
}

}  // namespace panelhost::panelfile
