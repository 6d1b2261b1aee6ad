// Workers side by side under one view (side_view.h).
#include "launcher/cli/side_view.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <string>

#include "launcher/view/output.h"
#include "launcher/view/status_path.h"
#include "launcher/view/view_ops.h"
#include "platform/platform.h"

namespace mox::launch {

namespace {

// Esc, as the keyboard puts it in the ring.
constexpr uint16_t ESC_KEY = 0x011B;

std::string worker_label(size_t index, size_t runs) {
    return "worker " + std::to_string(index + 1) + " of " + std::to_string(runs);
}

}  // namespace

// `shown_` and `filtered_` start at `runs`, one past the last index, which stands for no worker.
// The empty walks let progress() run before watch_run has filled them.
SideView::SideView(RunView& view, size_t runs)
    : view_(view),
      reports_(runs, nullptr),
      running_(runs, false),
      escape_sent_(runs, false),
      filters_(runs),
      filtered_(runs),
      shown_(runs),
      before_(view.done_before_) {
    for (size_t i = 0; i < runs; ++i) {
        walks_.push_back(
            std::make_unique<WalkProgress>(std::vector<WatchedFile>{}, SLOT_KIND_READ));
    }
    if (view_.ops_ == nullptr) bring_up(view_, output_choice());
}

// An index in range means a worker's filter was set and ended() has not taken it off; it must not
// outlast this object.
SideView::~SideView() {
    if (filtered_ < filters_.size()) live_page_filter(nullptr);
}

void SideView::prepare(RunSpec& spec) const {
    if (view_.ops_->live) view_.ops_->prepare(spec);
}

// Until run_ended or ended clears it, the report set here is what makes tick count run `i` as
// running, together with a non-null image.
void SideView::watch_run(size_t i, SideWatch watch) {
    if (i >= walks_.size()) return;
    walks_[i] = std::make_unique<WalkProgress>(std::move(watch.files), watch.kind);
    reports_[i] = watch.report;
    if (!watch.shown_path) return;
    // As a run of one worker shows the files of a folder of links.
    char real[PATH_MAX];
    const std::string& cwd = watch.cwd;
    // An empty `cwd` stands for the current folder; when realpath fails, `cwd` is used as it was
    // given.
    const std::string dir =
        ::realpath(cwd.empty() ? "." : cwd.c_str(), real) != nullptr ? std::string(real) : cwd;
    filters_[i] = [text = dos_folder_text(dir), path_of = std::move(watch.shown_path)](
                      uint8_t* page) { show_own_path(page, text, path_of); };
}

// The hook captures `this`, so the view must outlive the run that uses it.
RunHooks SideView::hooks() {
    RunHooks h;
    h.on_tick = [this](const std::vector<uint8_t*>& images) { return tick(images); };
    return h;
}

// Updates the walk of each running worker and shows the one with the lowest index, so the screen
// moves on to the next when that one ends.
WorkersStep SideView::tick(const std::vector<uint8_t*>& images) {
    shown_ = walks_.size();
    for (size_t i = 0; i < walks_.size() && i < images.size(); ++i) {
        running_[i] = images[i] != nullptr && reports_[i] != nullptr;
        if (!running_[i]) continue;
        walks_[i]->update(reports_[i]->slots());
        if (shown_ == walks_.size()) shown_ = i;
    }
    if (shown_ == walks_.size()) return escaped_ ? WORKERS_NO_MORE : WORKERS_GO_ON;
    // The filter belongs to one worker's folder, so it changes with the shown worker; an empty one
    // replaces the last worker's too.
    if (shown_ != filtered_) {
        live_page_filter(filters_[shown_]);
        filtered_ = shown_;
    }
    const ViewOps& ops = *view_.ops_;
    if (ops.side_tick(images[shown_], progress())) {
        // Kept so that run_ended finishes no walk after the kill and ended() stops the view.
        signal_ = SIGQUIT;
        return WORKERS_KILL;
    }
    if (!escaped_ && ops.escaped()) {
        // The shown worker has it from the view (typed into its ring).
        escaped_ = true;
        escape_sent_[shown_] = true;
    }
    if (!escaped_) return WORKERS_GO_ON;
    // Goes on at later ticks, so a worker that was not yet running when Esc came still gets it,
    // once.
    for (size_t i = 0; i < images.size() && i < walks_.size(); ++i) {
        if (!running_[i] || escape_sent_[i]) continue;
        bios_key_store(images[i], ESC_KEY);
        escape_sent_[i] = true;
    }
    return WORKERS_NO_MORE;
}

void SideView::run_ended(size_t i, const RunResult& result) {
    if (i >= walks_.size()) return;
    // The last slots may have come after the last tick, so they are read before the report is
    // dropped.
    if (reports_[i] != nullptr) walks_[i]->update(reports_[i]->slots());
    reports_[i] = nullptr;
    running_[i] = false;
    signalled_ = signalled_ || result.signal != 0;
    const bool whole = result.pid != 0 && result.status == 0 && result.signal == 0;
    // After Esc, status 0 does not show that every file was reached, so the walk keeps the bytes
    // it counted.
    if (whole && !escaped_ && signal_ == 0) walks_[i]->finish();
}

// Sums all walks on top of the earlier runs. With 100 bytes before, walks at 30 of 50 and 20 of
// 50, and 400 in `total_bytes_`, it gives 150 of 400.
Progress SideView::progress() const {
    Progress p;
    uint64_t done = 0, total = 0;
    bool finished = true;
    for (const auto& walk : walks_) {
        const Progress own = walk->progress();
        done += own.run_done;
        total += own.run_total;
        finished = finished && own.finished;
    }
    if (shown_ < walks_.size()) {
        const Progress own = walks_[shown_]->progress();
        p.file = own.file;
        p.file_done = own.file_done;
        p.file_total = own.file_total;
        p.shown = worker_label(shown_, walks_.size());
        for (size_t i = 0; i < walks_.size(); ++i) {
            if (i == shown_ || !running_[i]) continue;
            const Progress other = walks_[i]->progress();
            p.others.push_back(
                {worker_label(i, walks_.size()), other.file, other.run_done, other.run_total});
        }
    }
    p.run_done = before_ + done;
    p.run_total = std::max(before_ + total, view_.total_bytes_);
    p.finished = finished && p.run_done >= p.run_total;
    return p;
}

// Only the first `counted` runs go into `done_before_`: with 100 before and runs of 10, 20 and 30,
// a count of 2 leaves 130. Reports are dropped unread here, so run_ended comes first.
void SideView::ended(size_t counted) {
    uint64_t carried = 0;
    for (size_t i = 0; i < walks_.size(); ++i) {
        reports_[i] = nullptr;
        running_[i] = false;
        if (i < counted) carried += walks_[i]->progress().run_done;
    }
    // With no worker shown, the progress() kept in `last_` names no file and no workers, only the
    // sums.
    shown_ = walks_.size();
    if (filtered_ < filters_.size()) live_page_filter(nullptr);
    filtered_ = walks_.size();
    view_.last_ = progress();
    view_.done_before_ = before_ + carried;
    if (escaped_ || signal_ != 0 || signalled_ || live_interrupted()) view_.stopped_ = true;
}

}  // namespace mox::launch
