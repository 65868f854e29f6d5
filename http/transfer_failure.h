#ifndef BRIMVALE_HTTP_TRANSFER_FAILURE_H
#define BRIMVALE_HTTP_TRANSFER_FAILURE_H

#include "base/string_buffer.h"

// Why a transfer failed, in words for a player: a lower-case phrase ending
// in a full stop ("the server answered with status 404."), and whether the
// cause was that no connection to the server could be made. The first cause
// noted is kept: what goes wrong after it follows from it.
class quon_transfer_failure {
public:
    quon_transfer_failure() : unreachable_(false) {}

    void clear()
    {
        text_.clear();
        unreachable_ = false;
    }
    // Notes why, unless a cause is known already.
    void note(const char* why, bool unreachable = false)
    {
        if (noted())
            return;
        text_.assign(why);
        unreachable_ = unreachable;
    }

    bool noted() const { return text_.length() > 0; }
    const char* text() const { return text_.c_str(); }
    bool unreachable() const { return unreachable_; }

private:
    quon_string_buffer text_;
    bool unreachable_;
};

#endif
