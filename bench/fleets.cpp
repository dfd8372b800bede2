// The scale figures' rig: fleets started, blocks taken in turn, fleets
// ended and counted.
#include "fleets.h"

#include "rigs.h"

#include <array>
#include <memory>
#include <stdexcept>
#include <string>

namespace qb {

namespace {

// n pairs of one kind, started and at period 10 ms, disabled between blocks.
struct Fleet {
    std::vector<std::unique_ptr<QuietPair>> pairs;
    std::vector<long> counted;   // each pair's count at the end of the last block
};

// Fleets of n pairs of both kinds on each set of cores, started a pair of
// each kind in turn so that neither kind's processes all come first, then
// at period 10 ms. The bench itself goes back to where it ran.
void start_fleets(std::vector<std::array<Fleet, 2>> &fleets, const CoreSets &sets, int n)
{
    const std::vector<int> home = allowed_cores();
    fleets.resize(sets.size());
    for (size_t c = 0; c < sets.size(); c++) {
        if (!sets[c].empty())
            run_on_cores(sets[c]);
        for (int i = 0; i < n; i++)
            for (int k = 0; k < 2; k++)
                fleets[c][static_cast<size_t>(k)].pairs.push_back(std::make_unique<QuietPair>(*KINDS[k]));
    }
    run_on_cores(home);
    for (auto &both : fleets)
        for (int k = 0; k < 2; k++) {
            Fleet &fleet = both[static_cast<size_t>(k)];
            for (auto &p : fleet.pairs)
                if (!p->started(10000))
                    throw std::runtime_error(std::string(KINDS[k]->name) + " pair did not start");
            for (auto &p : fleet.pairs)
                put(p->control.in, std::string(SHORTEN_TO_FAST, 'r'));
            fleet.counted.assign(fleet.pairs.size(), 0);
        }
}

// Each pair's CPU, both programs, read one after the other.
std::vector<long long> cpu_of_fleet(const Fleet &fleet)
{
    std::vector<long long> cpu;
    for (const auto &p : fleet.pairs)
        cpu.push_back(cpu_ns(p->alarm.pid) + cpu_ns(p->control.pid));
    return cpu;
}

// When each pair of a fleet was enabled and disabled, and its CPU before and
// after.
struct Window {
    std::vector<long long> enabled, disabled, cpu0, cpu1;
};

// Each pair's events and CPU over its window, its count read after the
// block so that the next block counts from there.
Block take_results(Fleet &fleet, const Window &w)
{
    Block block;
    for (size_t i = 0; i < fleet.pairs.size(); i++) {
        const long now = fleet.pairs[i]->counter();
        PairResult r;
        r.counted = static_cast<double>(now - fleet.counted[i]);
        fleet.counted[i] = now;
        const double window_ns = static_cast<double>(w.disabled[i] - w.enabled[i]);
        r.ideal = window_ns / 1e6 / FAST_PERIOD_MS + 1;
        r.cpu_pct = 100.0 * static_cast<double>(w.cpu1[i] - w.cpu0[i]) / window_ns;
        const double events_per_s = r.counted / (window_ns / 1e9);
        r.cpu_per_event_us = events_per_s > 0 ? r.cpu_pct / 100.0 * 1e6 / events_per_s : 0;
        block.push_back(r);
    }
    return block;
}

// Enables every pair of the fleets for `seconds`, then disables them again;
// a block of each fleet. The CPU is read before the first key and after the
// last: reading /proc for every thread takes the bench tens of milliseconds
// of CPU, which on two cores would be taken from the pairs it measures.
std::vector<Block> run_blocks(const std::vector<Fleet *> &fleets, double seconds)
{
    std::vector<Window> w(fleets.size());
    for (size_t f = 0; f < fleets.size(); f++)
        w[f].cpu0 = cpu_of_fleet(*fleets[f]);
    const long long start = now_ns();
    for (size_t f = 0; f < fleets.size(); f++)
        for (auto &p : fleets[f]->pairs) {
            w[f].enabled.push_back(now_ns());
            put(p->control.in, 'e');
        }
    sleep_us((start + static_cast<long long>(seconds * 1e9) - now_ns()) / 1000);
    long long last = 0;
    for (size_t f = 0; f < fleets.size(); f++)
        for (auto &p : fleets[f]->pairs) {
            w[f].disabled.push_back(last = now_ns());
            put(p->control.in, 'd');
        }
    for (size_t f = 0; f < fleets.size(); f++)
        w[f].cpu1 = cpu_of_fleet(*fleets[f]);
    sleep_us((last + 100000000LL - now_ns()) / 1000);   // every event sent reaches its status line
    std::vector<Block> blocks;
    for (size_t f = 0; f < fleets.size(); f++)
        blocks.push_back(take_results(*fleets[f], w[f]));
    return blocks;
}

// Waits, within `timeout_ms` in all, until no pair's control program has
// an event left unread. One far past its knee can still be reading the last
// block's events, which "q" would leave unread (its reader ends with quit):
// slow, it would be counted as losing them. The status line cannot tell,
// as a change made while the output thread draws shows only with the next
// redraw, which for the last event is the one after "q".
void wait_until_read(std::vector<std::array<Fleet, 2>> &fleets, int timeout_ms)
{
    const long long end = now_ns() + timeout_ms * 1000000LL;
    for (auto &both : fleets)
        for (Fleet &fleet : both)
            for (auto &p : fleet.pairs)
                while (p->unread() > 0 && now_ns() < end)
                    sleep_us(10000);
}

// Ends every pair of every fleet with the key "q", all at once, once each
// has read what it was sent, and counts what each fleet sent and showed.
void end_fleets(std::vector<std::array<Fleet, 2>> &fleets, std::vector<Fleets> &done)
{
    wait_until_read(fleets, 10000);
    std::vector<Child *> all;
    for (auto &both : fleets)
        for (Fleet &fleet : both)
            for (auto &p : fleet.pairs) {
                put(p->control.in, 'q');
                all.push_back(&p->alarm);
                all.push_back(&p->control);
            }
    std::vector<long long> ended;
    wait_all(all, 10000, ended);
    for (size_t c = 0; c < fleets.size(); c++)
        for (size_t k = 0; k < 2; k++)
            for (auto &p : fleets[c][k].pairs) {
                done[c].totals[k].sent += p->sent();
                done[c].totals[k].counted += p->counter();
            }
}

}  // namespace

Rung rung_of(int pairs)
{
    Rung r;
    r.pairs = pairs;
    return r;
}

// The kinds also take turns across the sets, so that in every block half
// the sets run each kind and what the sets share (the cache, memory) weighs
// on both alike.
void run_round(const Settings &s, const CoreSets &sets, Rung &r, int blocks, size_t order)
{
    std::vector<std::array<Fleet, 2>> fleets;
    start_fleets(fleets, sets, r.pairs);
    // Let the 408 ms sleep that was under way end, so every later one is 10 ms.
    sleep_us((START_PERIOD_MS + 50) * 1000LL);
    std::vector<Fleets> done(sets.size());
    BlockLoads loads;
    for (size_t b = 0; b < static_cast<size_t>(blocks); b++) {
        for (size_t turn = 0; turn < 2; turn++) {
            std::vector<Fleet *> on;
            std::vector<size_t> kind;
            for (size_t c = 0; c < sets.size(); c++) {
                kind.push_back((b + order + turn + c) % 2);
                on.push_back(&fleets[c][kind.back()]);
            }
            const std::vector<Block> taken = run_blocks(on, s.preset.scale_s);
            for (size_t c = 0; c < sets.size(); c++)
                done[c].blocks[kind[c]].push_back(taken[c]);
        }
        loads.block_done();
    }
    loads.finish();
    for (Fleets &both : done)
        both.marked = loads.marked();
    end_fleets(fleets, done);
    r.fleets.insert(r.fleets.end(), done.begin(), done.end());
    r.loads.insert(r.loads.end(), loads.blocks.begin(), loads.blocks.end());
    r.rounds++;
}

}  // namespace qb
