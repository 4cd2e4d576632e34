// Feeds a coverage Recorder from a running machine: the machine's block
// hook hands it every guest block, the start of each guest call breaks the
// chain of blocks (so no branch outcome spans two calls), and the module
// table tells it where each module lies while it is mapped.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "coverage/recorder.h"
#include "emu/machine.h"
#include "win/module_table.h"

namespace panelhost::coverage {

class Feed final : public emu::Observer {
public:
    // Which file a mapped module's code counts for; an empty path leaves it
    // out (a library the host made in memory). By default, the file the
    // module was loaded from.
    using FileOf = std::function<std::filesystem::path(const win::Module&)>;

    // Modules mapped already count from now on.
    Feed(Recorder& recorder, emu::Machine& machine, win::ModuleTable& modules, FileOf file_of = {});
    ~Feed() override;
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;

    bool block(std::uint32_t address, std::uint32_t size) override {
        recorder_.block(address, size);
        return false;
    }
    void call_begins() override { recorder_.call_boundary(); }

private:
    struct Link {
        Recorder* recorder;
        FileOf file_of;
        void mapped(const win::Module& m) const;
    };
    Recorder& recorder_;
    emu::Machine& machine_;
    // The module table outlives no Feed's listeners: they go through this
    // link, which the Feed cuts when it goes.
    std::shared_ptr<Link> link_;
};

}  // namespace panelhost::coverage
