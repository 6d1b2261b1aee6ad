// The walk's progress from the host report's handle slots.
#include "launcher/view/progress.h"

#include <algorithm>

#include "launcher/say/say.h"

namespace mox::launch {

namespace {

// The file a slot names: the last part of a DOS path (C:\W\A.TXT is A.TXT).
std::string base_of(const std::string& name) {
    const size_t slash = name.find_last_of('\\');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

WalkProgress::WalkProgress(std::vector<WatchedFile> files, uint16_t kind)
    : files_(std::move(files)), kind_(kind), current_(files_.size()) {
    before_.resize(files_.size() + 1);
    for (size_t i = 0; i < files_.size(); ++i) before_[i + 1] = before_[i] + files_[i].size;
}

void WalkProgress::update(const std::vector<ReportSlot>& slots) {
    if (finished_) return;
    // The newest handle of the walk's kind names the file in work.
    const ReportSlot* newest = nullptr;
    for (const ReportSlot& s : slots) {
        if (s.kind == kind_ && (newest == nullptr || s.opens > newest->opens)) newest = &s;
    }
    if (newest == nullptr) return;
    if (newest->opens > seen_opens_) {
        seen_opens_ = newest->opens;
        const std::string name = base_of(newest->name);
        const bool same = current_ < files_.size() && files_[current_].name == name;
        if (!same) {
            const size_t from = current_ < files_.size() ? current_ + 1 : 0;
            for (size_t i = from; i < files_.size(); ++i) {
                if (files_[i].name != name) continue;
                current_ = i;
                current_done_ = 0;
                break;
            }
        }
    }
    if (current_ >= files_.size()) return;
    // Every handle of that name counts; the most any one of them got through.
    for (const ReportSlot& s : slots) {
        if (s.kind != kind_ || base_of(s.name) != files_[current_].name) continue;
        const uint64_t bytes = kind_ == SLOT_KIND_READ ? s.read : s.written;
        current_done_ = std::max(current_done_, std::min(bytes, files_[current_].size));
    }
}

void WalkProgress::finish() {
    if (finished_) return;
    finished_ = true;
    // Only the count and the bytes are asked of a finished walk: its files
    // are let go.
    count_ = files_.size();
    total_ = before_.back();
    files_ = std::vector<WatchedFile>();
    before_ = std::vector<uint64_t>();
    current_ = 0;
    current_done_ = 0;
}

size_t WalkProgress::passed() const {
    if (finished_) return count_;
    return current_ < files_.size() ? current_ : 0;
}

Progress WalkProgress::progress() const {
    Progress p;
    p.run_total = finished_ ? total_ : before_.back();
    p.finished = finished_;
    if (finished_) {
        p.run_done = p.run_total;
        return p;
    }
    if (current_ >= files_.size()) return p;
    p.file = shown_name(files_[current_].name);
    p.file_done = current_done_;
    p.file_total = files_[current_].size;
    p.run_done = before_[current_] + current_done_;
    return p;
}

}  // namespace mox::launch
