// The launcher's window showing the give-up screen with three given lines,
// for the end-to-end tests to compare the real launcher's screen with:
//
//   give_up_reference LINE1 LINE2 LINE3
//
// It shows the launcher's own frame, centred as start-up centres it, with
// the lines as the give-up screen draws them, and ends as that screen does.
// No update run, no boot, no data directory.

#include <wx/image.h>

#include "base/string_buffer.h"
#include "gui/app.h"
#include "launcher/launcher_window.h"

#if defined(__SANITIZE_ADDRESS__)
#include "gui/toolkit_leaks.h"
#endif

namespace {

void on_init()
{
    quon_wx* app = quon_wx::Get();
    if (app->GetNarrowArgumentCount() != 4) {
        fprintf(stderr, "usage: give_up_reference LINE1 LINE2 LINE3\n");
        exit(2);
    }
    wxImage::AddHandler(new wxPNGHandler);
    LoadSplashBitmap();
    launcher_frame* frame = new launcher_frame("Brimvale Launcher", wxDefaultPosition, wxSize(480, 300));
    wx_center_window(frame);
    frame->Show(true);
    app->SetTopWindow(frame);
    quon_string_buffer lines[3];
    for (int i = 0; i < 3; i++)
        lines[i].append(app->GetNarrowArguments()[i + 1]);
    frame->window()->ShowGiveUpScreen(lines);
}

}  // namespace

int main(int argc, char** argv)
{
    quon_wx_set_hooks(on_init, nullptr);
    return quon_wx_main(argc, argv);
}
