// Which tokens the loaded gauges read: each element's own source (from the
// element tree) and the module variables the gauges look up through the
// panel-services entry 40, as observed in the trace while they run. Token 0
// is "no variable" (an element without a source), not a token read.
//
// Used to warn when a person sets or sweeps a token that nothing reads: a
// typo would otherwise draw unchanged frames and pass silently.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "panel/host.h"
#include "panelfile/tokens_file.h"
#include "trace/trace.h"

namespace panelhost::panelfile {

class TokenReads final : public trace::Sink {
public:
    // Every element source of the tree.
    void add_tree(const panel::ElementTree& tree);
    // The element sources of every gauge of a loaded module.
    void add_module(const panel::Host& host, const panel::GaugeModule& module);
    // Look-ups of module variables (entry 40) and pre-updates: nothing else
    // of the trace is built for it.
    trace::EventSet wants() const override { return trace::EventSet::of<trace::PanelService, trace::Service>(); }
    // A look-up of a module variable (entry 40) seen in the trace.
    void write(const trace::Record& record) override;

    const std::set<std::uint32_t>& tokens() const { return tokens_; }
    bool reads(std::uint32_t token) const { return tokens_.contains(token); }
    // Whether an update cycle began (a pre-update was sent): before one,
    // a gauge has looked up none of the variables it reads, so what it
    // does not read cannot be told yet.
    bool cycled() const { return cycled_; }

private:
    std::set<std::uint32_t> tokens_;
    bool cycled_ = false;
};

// One warning per token of `wanted` that `read` does not hold:
//   "--set 999999=1: token 999999 is read by no loaded gauge"
// `wanted` pairs a token with the option text that named it.
std::vector<std::string> unread_token_warnings(
    const std::set<std::uint32_t>& read, const std::vector<std::pair<std::uint32_t, std::string>>& wanted,
    const TokenNames& names);

}  // namespace panelhost::panelfile
