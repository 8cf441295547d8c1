// Media keys and desktop control: the player on the session bus as
// org.mpris.MediaPlayer2.zanthgui (MPRIS 2). The methods call the same
// transport actions as the toolbar; the properties read the player state,
// the current item and the panel data.
// thread: the GUI thread.
#pragma once

#include <QObject>

class QWidget;

// Registers the service and its object; false (and nothing registered) when
// there is no session bus or the name is taken. raise shows the main window.
bool start_mpris(QWidget* main_window);
