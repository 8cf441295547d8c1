/*
 * Keeps two scroll bars in step with the engine while letting the user move them. The fields under
 * lock_ are the true state, and post_locked queues a copy of them to the widget.
 * update_from_playing pulls the position from the panel data, while user_move turns a released
 * thumb into a queued command or a changed setting. After such a command skip_ makes the next
 * differing updates pass unused, so old panel values do not pull the thumb back. Where both locks
 * are held, lock_ is taken before panel_lock; keep that order.
 */
#include "gui/bars.h"

#include <QMetaObject>

#include <algorithm>
#include <cstdint>

#include "ctl/control_mode.h"
#include "gui/shell/command_queue.h"
#include "gui/shell/gui_ctl.h"
#include "gui/shell/ini_settings.h"
#include "gui/shell/player_shell.h"

namespace {

using Lock = std::lock_guard<std::mutex>;

bool song_playing() { return player_state.load() == PS_PLAYING; }

// The record the volume bar stores into and applies; filled from the
// variables first if the start-up round trip has not filled it yet, so an
// early move cannot apply an empty record.
EngineSettings& engine_record() {
  if (saved_engine_settings.output_rate == 0) fill_engine_settings(&saved_engine_settings);
  return saved_engine_settings;
}

}  // namespace

BarBase::BarBase(Qt::Orientation orientation, int maximum, QWidget* parent)
    : QScrollBar(orientation, parent), maximum_(maximum) {
  setRange(0, maximum);
  setSingleStep(1);
  // A tenth of the range: 100 for the progress bar and 20 for the volume bar.
  setPageStep(maximum / 10);
  // The position changes only where the thumb is released.
  setTracking(false);
  connect(this, &QAbstractSlider::sliderPressed, this, [this] {
    Lock g(lock_);
    dragging_ = true;
  });
  connect(this, &QAbstractSlider::sliderReleased, this, [this] {
    {
      // The inner block frees lock_ before user_move, which takes it again; a std::mutex locked
      // twice by one thread would hang.
      Lock g(lock_);
      dragging_ = false;
    }
    user_move(sliderPosition());
  });
  connect(this, &QAbstractSlider::actionTriggered, this, &BarBase::on_action);
}

void BarBase::on_action(int action) {
  switch (action) {
    case SliderSingleStepAdd:
    case SliderSingleStepSub:
      // The slider position already holds the step.
      user_move(sliderPosition());
      break;
    case SliderMove:
      break;  // dragging: the release decides
    default: {
      // Other scroll requests leave the bar where it is.
      Lock g(lock_);
      // Qt adopts the slider position as the new value after this signal, so putting the old
      // position back cancels the request.
      setSliderPosition(position_);
      break;
    }
  }
}

void BarBase::initialise() {
  Lock g(lock_);
  enabled_ = true;
  position_ = 0;
  dragging_ = false;
  skip_ = 0;
  post_locked();
}

void BarBase::post_locked() {
  // Copied now because the lambda runs later on the GUI thread, without the lock.
  const int pos = position_;
  const bool on = enabled_;
  QMetaObject::invokeMethod(
      this,
      [this, pos, on] {
        if (isEnabled() != on) setEnabled(on);
        // A thumb held by the user is left alone; the release settles its position.
        if (!isSliderDown()) {
          setValue(pos);
          setSliderPosition(pos);
        }
      },
      Qt::QueuedConnection);
}

int BarBase::position() const {
  Lock g(lock_);
  return position_;
}

bool BarBase::is_enabled_state() const {
  Lock g(lock_);
  return enabled_;
}

bool BarBase::is_dragging() const {
  Lock g(lock_);
  return dragging_;
}

int BarBase::skip_count() const {
  Lock g(lock_);
  return skip_;
}

ProgressBar::ProgressBar(QWidget* parent) : BarBase(Qt::Horizontal, 1000, parent) {
  setObjectName("ScrollBar_Pregress");
  initialise();
  // Taken after initialise, which locks for itself. Its queued enabled state is followed by this
  // disabled one, so the bar ends up disabled.
  Lock g(lock_);
  enabled_ = false;
  post_locked();
}

void ProgressBar::update_from_playing() {
  if (!song_playing()) {
    Lock g(lock_);
    enabled_ = true;
    position_ = 0;
    dragging_ = false;
    skip_ = 0;
    enabled_ = false;
    post_locked();
    return;
  }
  int32_t current, total;
  {
    Lock pg(panel_lock);
    current = panel_data.current_time.centiseconds;
    total = panel_data.total_time.centiseconds;
  }
  Lock g(lock_);
  if (!enabled_) {
    enabled_ = true;
    post_locked();
  }
  if (dragging_) return;
  // The product is 64-bit because centiseconds times 1000 passes 32 bits after about six hours.
  // 4500 of 18000 gives 250; an unknown total of 0 gives 0.
  int pos = total > 0 ? (int)((int64_t)current * 1000 / total) : 0;
  if (pos == position_) return;
  // Reached only when the positions differ, so updates that agree with the thumb do not use up the
  // count.
  if (skip_ > 0) {
    skip_--;
    return;
  }
  position_ = pos;
  post_locked();
}

void ProgressBar::on_action(int action) {
  switch (action) {
    case SliderSingleStepAdd:
    case SliderPageStepAdd:
    case SliderSingleStepSub:
    case SliderPageStepSub: {
      const bool on = action == SliderSingleStepAdd || action == SliderPageStepAdd;
      {
        // The thumb stays until the song's position moves it.
        Lock g(lock_);
        setSliderPosition(position_);
      }
      transport_action(on ? IDM_FORWARD : IDM_REWIND);
      break;
    }
    default:
      BarBase::on_action(action);
  }
}

void ProgressBar::user_move(int position) {
  bool reset_panel = false;
  {
    Lock g(lock_);
    if (!enabled_ || position == position_) {
      post_locked();  // the thumb goes back where it was
      return;
    }
    int32_t current, total;
    {
      Lock pg(panel_lock);
      current = panel_data.current_time.centiseconds;
      total = panel_data.total_time.centiseconds;
    }
    // Back from thousandths to centiseconds: position 250 of 18000 gives 4500.
    const int64_t target = (int64_t)position * total / 1000;
    // A move within the current second is no seek: 4500 and 4512 both lie in second 45, so the
    // thumb goes back.
    if (target / 100 == current / 100) {
      post_locked();
      return;
    }
    const int64_t rate = engine_record().output_rate;
    // The command takes sample frames: 4500 centiseconds at a rate of 44100 is 4500 * 441 =
    // 1984500. The cap keeps long songs within the 32-bit argument.
    push_command(CMD_JUMP, (int32_t)std::min<int64_t>(target * (rate / 100), INT32_MAX));
    position_ = position;
    skip_ = 10;
    post_locked();
    reset_panel = true;
  }
  // Runs once lock_ is free, so the panel reset does not hold up threads that read the bar.
  if (reset_panel) reset_panel_data(PanelReset::idle);
}

VolumeBar::VolumeBar(QWidget* parent) : BarBase(Qt::Vertical, 200, parent) {
  setObjectName("ScrollBar_Volume");
  initialise();
}

void VolumeBar::update_from_playing() {
  if (song_playing()) {
    int volume;
    {
      Lock pg(panel_lock);
      volume = panel_data.master_volume;
    }
    Lock g(lock_);
    if (dragging_) return;
    // The bar's top is position 0, so the scale is reversed: volume 70 sits at position 130.
    int pos = 200 - std::clamp(volume, 0, 200);  // clamped first: any int from the panel is safe
    if (pos == position_) return;
    if (skip_ > 0) {
      skip_--;
      return;
    }
    position_ = pos;
    post_locked();
    return;
  }
  // The setting may hold any int read from the settings file.
  int pos = 200 - std::clamp((int)saved_engine_settings.amplification, 0, 200);
  Lock g(lock_);
  if (pos != position_) {
    position_ = pos;
    post_locked();
  }
}

void VolumeBar::user_move(int position) {
  bool refresh = false;
  {
    Lock g(lock_);
    if (!enabled_ || position == position_) {
      post_locked();
      return;
    }
    const int volume = std::clamp(200 - position, 0, 200);
    if (song_playing()) {
      int master;
      {
        Lock pg(panel_lock);
        master = panel_data.master_volume;
      }
      if (volume == master) {
        post_locked();
        return;
      }
      // Stored as well as sent, because update_from_playing reads this setting once no song plays.
      engine_record().amplification = volume;
      // The command carries a difference, not a level: with the master at 70 and the thumb
      // released at 100, it is 30.
      push_command(CMD_CHANGE_VOLUME, volume - master);
      position_ = position;
      skip_ = 3;
      post_locked();
    } else {
      EngineSettings& record = engine_record();
      if (volume != record.amplification) {
        record.amplification = volume;
        // Called with lock_ held, so nothing it reaches may use this bar's locking methods.
        apply_engine_settings(&record);
      }
      position_ = position;
      post_locked();
      refresh = true;
    }
  }
  // The hook may be empty, and it runs without lock_ so that it may update this bar.
  if (refresh && refresh_panel) refresh_panel();
}
