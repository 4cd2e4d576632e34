/*
 * Connects a Recorder to a machine and its module table. The constructor first reports modules
 * already mapped, then listens for maps and unmaps through a shared Link, which the destructor
 * cuts.
 */
#include "coverage/feed.h"

namespace panelhost::coverage {

void Feed::Link::mapped(const win::Module& m) const {
    // A cut link or an unloaded module reports nothing.
    if (!recorder || m.unloaded) return;
    std::filesystem::path file = file_of ? file_of(m) : m.path;
    if (!file.empty()) recorder->loaded(file, m.handle, m.size);
}

Feed::Feed(Recorder& recorder, emu::Machine& machine, win::ModuleTable& modules, FileOf file_of)
    : recorder_(recorder), machine_(machine), link_(std::make_shared<Link>(Link{&recorder, std::move(file_of)})) {
    for (const win::Module* m : modules.modules()) link_->mapped(*m);
    // The listeners capture the shared Link, not the Feed, so they stay harmless after the Feed is
    // gone.
    modules.on_map([link = link_](const win::Module& m) { link->mapped(m); });
    modules.on_unmap([link = link_](const win::Module& m) {
        if (link->recorder) link->recorder->unloaded(m.handle);
    });
    machine_.add_observer(this);
}

Feed::~Feed() {
    machine_.remove_observer(this);
    link_->recorder = nullptr;
}

}  // namespace panelhost::coverage
