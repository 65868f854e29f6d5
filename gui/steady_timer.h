#ifndef BRIMVALE_GUI_STEADY_TIMER_H
#define BRIMVALE_GUI_STEADY_TIMER_H

#include <chrono>

#include <wx/timer.h>

// A repeating timer whose ticks keep to their period on average. The
// toolkit's repeating timer re-arms itself from the moment a tick was
// handled and rounds each wait up to a whole millisecond, so every tick
// comes a little later than the one before and the lateness adds up: 51
// ticks of 20 ms take noticeably longer than 1020 ms. This one aims each
// tick at start + n * period instead. A tick that comes a whole period late
// or more (a loop blocked for a while) starts a new count rather than
// making up for it with a burst of ticks.
//
// Events reach the owner as with wxTimer; a one-shot start works as
// wxTimer's does.
class quon_steady_timer : public wxTimer {
public:
    typedef std::chrono::steady_clock clock;

    quon_steady_timer(wxEvtHandler* owner, int id) : wxTimer(owner, id), period_ms_(0) {}

    bool Start(int milliseconds = -1, bool one_shot = wxTIMER_CONTINUOUS) override;
    void Stop() override;
    void Notify() override;

    // The schedule behind the ticks: called at now, for a tick that was due
    // at *due, moves *due to the next tick and returns the whole
    // milliseconds to wait for it (rounded down: the toolkit fires late,
    // never early).
    static int next_wait_ms(clock::time_point* due, clock::time_point now, int period_ms);

private:
    int period_ms_;        // 0 unless repeating
    clock::time_point due_;  // when the coming tick is due
};

#endif
