#include "gui/steady_timer.h"

int quon_steady_timer::next_wait_ms(clock::time_point* due, clock::time_point now, int period_ms)
{
    const clock::duration period = std::chrono::milliseconds(period_ms);
    *due += period;
    if (*due <= now)
        *due = now + period;
    return (int)std::chrono::duration_cast<std::chrono::milliseconds>(*due - now).count();
}

bool quon_steady_timer::Start(int milliseconds, bool one_shot)
{
    if (milliseconds < 0)
        milliseconds = GetInterval();
    period_ms_ = one_shot ? 0 : milliseconds;
    due_ = clock::now() + std::chrono::milliseconds(milliseconds);
    // Every tick is a one-shot that Notify aims at the next due time.
    return wxTimer::Start(milliseconds, wxTIMER_ONE_SHOT);
}

void quon_steady_timer::Stop()
{
    period_ms_ = 0;
    if (IsRunning())
        wxTimer::Stop();
}

void quon_steady_timer::Notify()
{
    // Re-armed before the owner hears of the tick, so that an owner that
    // stops the timer from its handler stops it for good.
    if (period_ms_ > 0)
        wxTimer::Start(next_wait_ms(&due_, clock::now(), period_ms_), wxTIMER_ONE_SHOT);
    wxTimer::Notify();
}
