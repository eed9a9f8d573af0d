// SPDX-License-Identifier: MIT
// The status icon is deprecated in GTK 3 but is what X11 system trays show; the warnings for it
// (and only deprecation warnings) are off in this file.
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include "ui/gtk_backend.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <vector>

#include "platform/shell_open.hpp"
#include "ui/canvas.hpp"
#include "ui/dialog_driver.hpp"

namespace ui {
namespace {

GdkPixbuf* PixbufFromImage(const Image& image) {
  if (image.IsEmpty()) return nullptr;
  // Cairo only reads the pixels here.
  cairo_surface_t* surface =
      cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(image.Data())),
                                          CAIRO_FORMAT_ARGB32, image.Width(), image.Height(), image.Stride());
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, image.Width(), image.Height());
  cairo_surface_destroy(surface);
  return pixbuf;
}

Key KeyFromGdk(guint keyval) {
  switch (keyval) {
    case GDK_KEY_Escape:
      return Key::kEscape;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
      return Key::kEnter;
    case GDK_KEY_Tab:
      return Key::kTab;
    case GDK_KEY_space:
      return Key::kSpace;
    case GDK_KEY_Up:
      return Key::kUp;
    case GDK_KEY_Down:
      return Key::kDown;
    case GDK_KEY_Left:
      return Key::kLeft;
    case GDK_KEY_Right:
      return Key::kRight;
    case GDK_KEY_Page_Up:
      return Key::kPageUp;
    case GDK_KEY_Page_Down:
      return Key::kPageDown;
    case GDK_KEY_Home:
      return Key::kHome;
    case GDK_KEY_End:
      return Key::kEnd;
    default:
      return Key::kOther;
  }
}

MouseButton ButtonFromGdk(guint button) {
  switch (button) {
    case 1:
      return MouseButton::kLeft;
    case 2:
      return MouseButton::kMiddle;
    case 3:
      return MouseButton::kRight;
    default:
      return MouseButton::kNone;
  }
}

// One native window for a ui::Window: an undecorated fixed-size GtkWindow holding one drawing area.
class GtkHost final : public NativeWindowHost {
 public:
  explicit GtkHost(Window& window) : window_(&window) {
    gtk_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(gtk_);
    gtk_window_set_decorated(GTK_WINDOW(gtk_), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(gtk_), FALSE);
    gtk_window_set_position(GTK_WINDOW(gtk_), GTK_WIN_POS_CENTER);
    area_ = gtk_drawing_area_new();
    gtk_widget_set_size_request(area_, window.Width(), window.Height());
    gtk_widget_set_can_focus(area_, TRUE);
    gtk_widget_add_events(area_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                     GDK_LEAVE_NOTIFY_MASK | GDK_SCROLL_MASK | GDK_KEY_PRESS_MASK |
                                     GDK_KEY_RELEASE_MASK);
    gtk_container_add(GTK_CONTAINER(gtk_), area_);
    g_signal_connect(area_, "draw", G_CALLBACK(&GtkHost::OnDraw), this);
    g_signal_connect(area_, "button-press-event", G_CALLBACK(&GtkHost::OnButtonPress), this);
    g_signal_connect(area_, "button-release-event", G_CALLBACK(&GtkHost::OnButtonRelease), this);
    g_signal_connect(area_, "motion-notify-event", G_CALLBACK(&GtkHost::OnMotion), this);
    g_signal_connect(area_, "leave-notify-event", G_CALLBACK(&GtkHost::OnLeave), this);
    g_signal_connect(area_, "scroll-event", G_CALLBACK(&GtkHost::OnScroll), this);
    g_signal_connect(area_, "key-press-event", G_CALLBACK(&GtkHost::OnKey), this);
    g_signal_connect(area_, "key-release-event", G_CALLBACK(&GtkHost::OnKey), this);
    g_signal_connect(gtk_, "delete-event", G_CALLBACK(&GtkHost::OnDelete), this);
    gtk_widget_set_has_tooltip(area_, TRUE);
    g_signal_connect(area_, "query-tooltip", G_CALLBACK(&GtkHost::OnQueryTooltip), this);
    gtk_widget_show(area_);
    OnTitleChanged();
    OnIconChanged();
    OnShapeChanged();
    window.AttachHost(this);
  }

  ~GtkHost() override {
    if (window_ && window_->Host() == this) window_->AttachHost(nullptr);
    DestroyWidget();
  }

  GtkWindow* NativeWindow() const { return GTK_WINDOW(gtk_); }
  Window* UiWindow() const { return window_; }

  void OnInvalidated(Rect rect) override {
    if (area_) gtk_widget_queue_draw_area(area_, rect.left, rect.top, rect.Width(), rect.Height());
  }
  void OnSizeChanged(int width, int height) override {
    gtk_widget_set_size_request(area_, width, height);
    gtk_window_resize(GTK_WINDOW(gtk_), width, height);
  }
  void OnShapeChanged() override {
    const auto& shape = window_->Shape();
    if (!shape) {
      gtk_widget_shape_combine_region(gtk_, nullptr);
      return;
    }
    cairo_region_t* region = cairo_region_create();
    for (const Rect& r : shape->Rects()) {
      const cairo_rectangle_int_t cr{r.left, r.top, r.Width(), r.Height()};
      cairo_region_union_rectangle(region, &cr);
    }
    gtk_widget_shape_combine_region(gtk_, region);
    cairo_region_destroy(region);
  }
  void OnShowStateChanged(ShowState state) override {
    switch (state) {
      case ShowState::kHidden:
        gtk_widget_hide(gtk_);
        // At once: the exit that follows a hide may keep this thread away from the loop a while.
        gdk_display_flush(gtk_widget_get_display(gtk_));
        break;
      case ShowState::kShown:
        gtk_widget_show(gtk_);
        gtk_window_deiconify(GTK_WINDOW(gtk_));
        gtk_widget_grab_focus(area_);
        break;
      case ShowState::kMinimized:
        gtk_window_iconify(GTK_WINDOW(gtk_));
        break;
    }
  }
  void OnForeground() override { gtk_window_present(GTK_WINDOW(gtk_)); }
  void OnTitleChanged() override { gtk_window_set_title(GTK_WINDOW(gtk_), window_->Title().c_str()); }
  void OnIconChanged() override {
    GdkPixbuf* icon = PixbufFromImage(window_->Icon());
    gtk_window_set_icon(GTK_WINDOW(gtk_), icon);
    if (icon) g_object_unref(icon);
  }
  void OnWindowGone() override {
    window_ = nullptr;
    DestroyWidget();
  }

 private:
  void DestroyWidget() {
    if (!gtk_) return;
    g_signal_handlers_disconnect_by_data(area_, this);
    g_signal_handlers_disconnect_by_data(gtk_, this);
    gtk_widget_destroy(gtk_);
    g_object_unref(gtk_);
    gtk_ = nullptr;
    area_ = nullptr;
  }

  static gboolean OnDraw(GtkWidget*, cairo_t* cr, GtkHost* self) {
    if (!self->window_) return FALSE;
    GdkRectangle clip;
    Rect area = self->window_->Bounds();
    if (gdk_cairo_get_clip_rectangle(cr, &clip)) area = Rect::FromSize(clip.x, clip.y, clip.width, clip.height);
    CairoCanvas canvas(cr);
    self->window_->Paint(canvas, area);
    // GTK tracks what needs painting; the window's own list is for the offscreen backend.
    self->window_->TakeDirtyRects();
    return TRUE;
  }

  static MouseEvent ToMouse(double x, double y, guint button) {
    MouseEvent e;
    e.point = {static_cast<int>(x), static_cast<int>(y)};
    e.button = ButtonFromGdk(button);
    return e;
  }

  static gboolean OnButtonPress(GtkWidget*, GdkEventButton* ev, GtkHost* self) {
    // GTK adds a 2BUTTON_PRESS after the second press of a double click; that press came already.
    if (!self->window_ || ev->type != GDK_BUTTON_PRESS) return TRUE;
    gtk_widget_grab_focus(self->area_);
    if (self->window_->MouseDown(ToMouse(ev->x, ev->y, ev->button)))
      gtk_window_begin_move_drag(GTK_WINDOW(self->gtk_), static_cast<gint>(ev->button), static_cast<gint>(ev->x_root),
                                 static_cast<gint>(ev->y_root), ev->time);
    return TRUE;
  }
  static gboolean OnButtonRelease(GtkWidget*, GdkEventButton* ev, GtkHost* self) {
    if (self->window_) self->window_->MouseUp(ToMouse(ev->x, ev->y, ev->button));
    return TRUE;
  }
  static gboolean OnMotion(GtkWidget*, GdkEventMotion* ev, GtkHost* self) {
    if (self->window_) self->window_->MouseMove({static_cast<int>(ev->x), static_cast<int>(ev->y)});
    return TRUE;
  }
  static gboolean OnLeave(GtkWidget*, GdkEventCrossing* ev, GtkHost* self) {
    // A modal dialog's grab takes the pointer from the window as leaving it does; the grab of the
    // move drag does not.
    if (self->window_ && (ev->mode == GDK_CROSSING_NORMAL || ev->mode == GDK_CROSSING_GTK_GRAB))
      self->window_->MouseLeft();
    return TRUE;
  }
  static gboolean OnScroll(GtkWidget*, GdkEventScroll* ev, GtkHost* self) {
    if (!self->window_) return TRUE;
    MouseEvent e = ToMouse(ev->x, ev->y, 0);
    if (ev->direction == GDK_SCROLL_UP) e.wheel_steps = 1;
    if (ev->direction == GDK_SCROLL_DOWN) e.wheel_steps = -1;
    if (ev->direction == GDK_SCROLL_SMOOTH) e.wheel_steps = ev->delta_y < 0 ? 1 : ev->delta_y > 0 ? -1 : 0;
    if (e.wheel_steps != 0) self->window_->MouseWheel(e);
    return TRUE;
  }
  static gboolean OnKey(GtkWidget*, GdkEventKey* ev, GtkHost* self) {
    if (!self->window_) return TRUE;
    KeyEvent e;
    e.key = KeyFromGdk(ev->keyval);
    e.down = ev->type == GDK_KEY_PRESS;
    e.codepoint = gdk_keyval_to_unicode(ev->keyval);
    self->window_->KeyEvent(e);
    return TRUE;
  }
  static gboolean OnQueryTooltip(GtkWidget*, gint x, gint y, gboolean keyboard, GtkTooltip* tooltip, GtkHost* self) {
    if (!self->window_ || keyboard) return FALSE;
    const std::optional<Window::Tooltip> tip = self->window_->TooltipAt({x, y});
    if (!tip) return FALSE;
    gtk_tooltip_set_text(tooltip, tip->text.c_str());
    // Moving within the area keeps the tip; leaving it asks again.
    const GdkRectangle area{tip->area.left, tip->area.top, tip->area.Width(), tip->area.Height()};
    gtk_tooltip_set_tip_area(tooltip, &area);
    return TRUE;
  }
  static gboolean OnDelete(GtkWidget*, GdkEvent*, GtkHost* self) {
    if (self->window_) self->window_->CloseRequested();
    return TRUE;  // the window stays; the application decides
  }

  Window* window_;
  GtkWidget* gtk_ = nullptr;
  GtkWidget* area_ = nullptr;
};

// A DialogModel realised as GTK widgets placed at the template's positions.
class GtkDialogRun {
 public:
  GtkDialogRun(DialogModel& model, GtkWindow* owner) : model_(model) {
    dialog_ = gtk_dialog_new();
    gtk_window_set_title(GTK_WINDOW(dialog_), model.title.c_str());
    gtk_window_set_modal(GTK_WINDOW(dialog_), TRUE);
    gtk_window_set_resizable(GTK_WINDOW(dialog_), FALSE);
    if (owner) gtk_window_set_transient_for(GTK_WINDOW(dialog_), owner);
    GtkWidget* fixed = gtk_fixed_new();
    gtk_widget_set_size_request(fixed, model.width, model.height);
    gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog_))), fixed);
    std::map<int, GtkWidget*> first_radio;  // per group
    for (const DialogControl& c : model.controls) {
      GtkWidget* w = nullptr;
      switch (c.kind) {
        case DialogControlKind::kLabel:
          w = gtk_label_new(c.text.c_str());
          gtk_label_set_xalign(GTK_LABEL(w), 0.0f);
          break;
        case DialogControlKind::kGroup:
          w = gtk_frame_new(c.text.c_str());
          break;
        case DialogControlKind::kCheckBox:
          w = gtk_check_button_new_with_label(c.text.c_str());
          g_signal_connect(w, "toggled", G_CALLBACK(&GtkDialogRun::OnToggled), this);
          break;
        case DialogControlKind::kRadio: {
          GtkWidget*& first = first_radio[c.radio_group];
          w = first ? gtk_radio_button_new_with_label_from_widget(GTK_RADIO_BUTTON(first), c.text.c_str())
                    : gtk_radio_button_new_with_label(nullptr, c.text.c_str());
          if (!first) first = w;
          g_signal_connect(w, "toggled", G_CALLBACK(&GtkDialogRun::OnToggled), this);
          break;
        }
        case DialogControlKind::kSpinButton:
          w = gtk_spin_button_new_with_range(c.min, c.max, 1);
          gtk_spin_button_set_numeric(GTK_SPIN_BUTTON(w), FALSE);
          // An invalid text is kept as typed (the dialog reads and judges it), not clamped.
          gtk_spin_button_set_update_policy(GTK_SPIN_BUTTON(w), GTK_UPDATE_IF_VALID);
          g_signal_connect(w, "output", G_CALLBACK(&GtkDialogRun::OnSpinOutput), this);
          g_signal_connect(w, "value-changed", G_CALLBACK(&GtkDialogRun::OnSpinValue), this);
          g_signal_connect(w, "changed", G_CALLBACK(&GtkDialogRun::OnSpinText), this);
          break;
        case DialogControlKind::kButton:
          w = gtk_button_new_with_label(c.text.c_str());
          g_signal_connect(w, "clicked", G_CALLBACK(&GtkDialogRun::OnButton), this);
          break;
      }
      g_object_set_data(G_OBJECT(w), "ui-control-id", GINT_TO_POINTER(c.id));
      gtk_widget_set_size_request(w, c.rect.Width(), c.rect.Height());
      gtk_fixed_put(GTK_FIXED(fixed), w, c.rect.left, c.rect.top);
      widgets_[c.id] = w;
    }
    g_signal_connect(dialog_, "response", G_CALLBACK(&GtkDialogRun::OnResponse), this);
    gtk_widget_show_all(fixed);
  }

  ~GtkDialogRun() {
    gtk_widget_destroy(dialog_);
    g_main_loop_unref(loop_);
  }

  int Run() {
    model_.ended = false;
    model_.result = 0;
    if (model_.on_init) model_.on_init(model_);
    Sync();
    if (!model_.ended) {
      gtk_widget_show(dialog_);
      g_main_loop_run(loop_);
    }
    return model_.result;
  }

  // Where each control goes, in the model's order: GTK gives a widget at least the size its text and
  // the theme need, whatever smaller size the template asked for.
  std::vector<Rect> ControlRects() {
    Sync();
    std::vector<Rect> rects;
    for (const DialogControl& c : model_.controls) {
      GtkRequisition minimum{};
      gtk_widget_get_preferred_size(widgets_[c.id], &minimum, nullptr);
      rects.push_back(Rect::FromSize(c.rect.left, c.rect.top, std::max(c.rect.Width(), minimum.width),
                                     std::max(c.rect.Height(), minimum.height)));
    }
    return rects;
  }

  // After work that may have changed the model from outside (posted closures).
  void Check() {
    Sync();
    if (model_.ended) g_main_loop_quit(loop_);
  }

 private:
  static int IdOf(GtkWidget* w) { return GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "ui-control-id")); }

  // Shows the model's state; our signal handlers ignore what this sets.
  void Sync() {
    syncing_ = true;
    for (const DialogControl& c : model_.controls) {
      GtkWidget* w = widgets_[c.id];
      gtk_widget_set_visible(w, c.visible);
      gtk_widget_set_sensitive(w, c.enabled);
      switch (c.kind) {
        case DialogControlKind::kLabel:
          gtk_label_set_text(GTK_LABEL(w), c.text.c_str());
          break;
        case DialogControlKind::kCheckBox:
        case DialogControlKind::kRadio:
          gtk_button_set_label(GTK_BUTTON(w), c.text.c_str());
          gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w), c.checked);
          break;
        case DialogControlKind::kButton:
          gtk_button_set_label(GTK_BUTTON(w), c.text.c_str());
          break;
        case DialogControlKind::kSpinButton:
          gtk_spin_button_set_range(GTK_SPIN_BUTTON(w), c.min, c.max);
          gtk_spin_button_set_value(GTK_SPIN_BUTTON(w), c.value);
          if (c.text != gtk_entry_get_text(GTK_ENTRY(w))) gtk_entry_set_text(GTK_ENTRY(w), c.text.c_str());
          break;
        case DialogControlKind::kGroup:
          break;
      }
    }
    syncing_ = false;
  }

  void AfterHandler() {
    Sync();
    if (model_.ended) g_main_loop_quit(loop_);
  }

  static void OnToggled(GtkToggleButton* button, GtkDialogRun* self) {
    if (self->syncing_) return;
    const int id = IdOf(GTK_WIDGET(button));
    DialogControl* c = self->model_.Find(id);
    if (!c) return;
    const bool active = gtk_toggle_button_get_active(button);
    if (c->kind == DialogControlKind::kRadio) {
      if (!active) return;  // the radio switched off; its partner reports the click
      self->model_.CheckRadio(id);
    } else {
      c->checked = active;
    }
    if (self->model_.on_clicked) self->model_.on_clicked(self->model_, id);
    self->AfterHandler();
  }

  static void OnButton(GtkButton* button, GtkDialogRun* self) {
    if (self->syncing_) return;
    if (self->model_.on_clicked) self->model_.on_clicked(self->model_, IdOf(GTK_WIDGET(button)));
    self->AfterHandler();
  }

  // The text is ours: GTK would overwrite a typed invalid value with the last valid one.
  static gboolean OnSpinOutput(GtkSpinButton*, GtkDialogRun*) { return TRUE; }

  static void OnSpinValue(GtkSpinButton* spin, GtkDialogRun* self) {
    if (self->syncing_) return;
    DialogControl* c = self->model_.Find(IdOf(GTK_WIDGET(spin)));
    const int v = gtk_spin_button_get_value_as_int(spin);
    if (!c || v == c->value) return;  // a rejected text: keep it as typed
    // The arrows moved the value: show it.
    self->model_.SetSpinValue(c->id, v);
    self->syncing_ = true;
    gtk_entry_set_text(GTK_ENTRY(spin), c->text.c_str());
    self->syncing_ = false;
    if (self->model_.on_edited) self->model_.on_edited(self->model_, c->id);
    self->AfterHandler();
  }

  static void OnSpinText(GtkEditable* editable, GtkDialogRun* self) {
    if (self->syncing_) return;
    DialogControl* c = self->model_.Find(IdOf(GTK_WIDGET(editable)));
    if (!c) return;
    c->text = gtk_entry_get_text(GTK_ENTRY(editable));
    if (auto v = ParseSpinText(c->text); v && *v >= c->min && *v <= c->max) c->value = *v;
    if (self->model_.on_edited) self->model_.on_edited(self->model_, c->id);
    // No Sync here: it would rewrite the entry under the user's cursor.
    if (self->model_.ended) g_main_loop_quit(self->loop_);
  }

  static void OnResponse(GtkDialog*, gint, GtkDialogRun* self) {
    // Only Esc and the window's close button answer here: the dialog's buttons are our own.
    DialogDriver(self->model_).Close();
    self->AfterHandler();
  }

  DialogModel& model_;
  GtkWidget* dialog_ = nullptr;
  GMainLoop* loop_ = g_main_loop_new(nullptr, FALSE);
  std::map<int, GtkWidget*> widgets_;
  bool syncing_ = false;
};

// Button texts as mnemonics: the underscore marks the key.
constexpr const char* kYesLabel = "是(_Y)";
constexpr const char* kNoLabel = "否(_N)";
constexpr const char* kOkLabel = "确定";
constexpr const char* kCancelLabel = "取消";
// The message box's margins: around its text, and between its buttons and the edges.
constexpr int kBoxTextMargin = 18;
constexpr int kBoxButtonMargin = 12;
constexpr int kBoxSpacing = 12;

class GtkMessageBoxes final : public MessageBox {
 public:
  GtkMessageBoxes(UiLoop& loop, std::function<GtkWindow*(Window*)> native) : loop_(loop), native_(std::move(native)) {}

  MessageBoxAnswer Show(Window* owner, const std::string& text, const std::string& caption, MessageBoxButtons buttons,
                        MessageBoxIcon icon) override {
    GtkWidget* box = Make(owner ? native_(owner) : nullptr, text, caption, buttons, icon);
    const gint response = gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    switch (response) {
      case GTK_RESPONSE_OK:
        return MessageBoxAnswer::kOk;
      case GTK_RESPONSE_YES:
        return MessageBoxAnswer::kYes;
      case GTK_RESPONSE_NO:
        return MessageBoxAnswer::kNo;
      default:
        return MessageBoxAnswer::kClosed;
    }
  }

  void ShowAsync(const std::string& text, const std::string& caption, MessageBoxIcon icon) override {
    loop_.Post([text, caption, icon] {
      GtkWidget* box = Make(nullptr, text, caption, MessageBoxButtons::kOk, icon);
      g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_widget_show(box);
    });
  }

 private:
  // Laid out as a desktop's standard message box: the icon and the text with room around them, the
  // buttons in a row below, clear of the edges. (GTK's own message dialog is drawn for a window
  // manager's frame: without one its buttons fill the bottom edge and its text meets the top.)
  static GtkWidget* Make(GtkWindow* owner, const std::string& text, const std::string& caption,
                         MessageBoxButtons buttons, MessageBoxIcon icon) {
    const char* icon_name = nullptr;
    switch (icon) {
      case MessageBoxIcon::kNone:
        break;
      case MessageBoxIcon::kInformation:
        icon_name = "dialog-information";
        break;
      case MessageBoxIcon::kWarning:
        icon_name = "dialog-warning";
        break;
      case MessageBoxIcon::kError:
        icon_name = "dialog-error";
        break;
      case MessageBoxIcon::kQuestion:
        icon_name = "dialog-question";
        break;
    }
    GtkWidget* box = gtk_dialog_new();
    if (owner) {
      gtk_window_set_transient_for(GTK_WINDOW(box), owner);
      gtk_window_set_modal(GTK_WINDOW(box), TRUE);
    }
    gtk_window_set_resizable(GTK_WINDOW(box), FALSE);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, kBoxSpacing);
    gtk_widget_set_margin_top(row, kBoxTextMargin);
    gtk_widget_set_margin_bottom(row, kBoxTextMargin);
    gtk_widget_set_margin_start(row, kBoxTextMargin);
    gtk_widget_set_margin_end(row, kBoxTextMargin);
    if (icon_name) {
      GtkWidget* image = gtk_image_new_from_icon_name(icon_name, GTK_ICON_SIZE_DIALOG);
      gtk_widget_set_valign(image, GTK_ALIGN_START);
      gtk_box_pack_start(GTK_BOX(row), image, FALSE, FALSE, 0);
    }
    // Plain text: it may come from outside, so it is never read as markup.
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_label_set_text(GTK_LABEL(label), text.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 50);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    gtk_widget_set_valign(label, GTK_ALIGN_CENTER);
    gtk_box_pack_start(GTK_BOX(row), label, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(box))), row, TRUE, TRUE, 0);
    gtk_widget_show_all(row);
    GtkWidget* actions = gtk_dialog_get_action_area(GTK_DIALOG(box));
    gtk_widget_set_margin_bottom(actions, kBoxButtonMargin);
    gtk_widget_set_margin_start(actions, kBoxButtonMargin);
    gtk_widget_set_margin_end(actions, kBoxButtonMargin);
    gtk_window_set_title(GTK_WINDOW(box), caption.c_str());
    // The buttons say what a Chinese system's own boxes say, in the order they stand there, whatever
    // the locale: the texts around them are Chinese too. Alt+Y and Alt+N answer a question.
    if (buttons == MessageBoxButtons::kYesNo) {
      gtk_dialog_add_button(GTK_DIALOG(box), kYesLabel, GTK_RESPONSE_YES);
      gtk_dialog_add_button(GTK_DIALOG(box), kNoLabel, GTK_RESPONSE_NO);
    } else {
      gtk_dialog_add_button(GTK_DIALOG(box), kOkLabel, GTK_RESPONSE_OK);
    }
    // As on Windows the first button (OK, Yes) is the default and has the focus.
    const gint first = buttons == MessageBoxButtons::kYesNo ? GTK_RESPONSE_YES : GTK_RESPONSE_OK;
    gtk_dialog_set_default_response(GTK_DIALOG(box), first);
    if (GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), first)) gtk_widget_grab_focus(button);
    return box;
  }

  UiLoop& loop_;
  std::function<GtkWindow*(Window*)> native_;
};

class GtkFolderPicker final : public FolderPicker {
 public:
  explicit GtkFolderPicker(std::function<GtkWindow*(Window*)> native) : native_(std::move(native)) {}

  std::optional<std::string> Pick(Window* owner, const std::string& title, const std::string& start_folder) override {
    GtkWidget* chooser = gtk_file_chooser_dialog_new(title.c_str(), owner ? native_(owner) : nullptr,
                                                     GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, kCancelLabel,
                                                     GTK_RESPONSE_CANCEL, kOkLabel, GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    gtk_window_set_default_size(GTK_WINDOW(chooser), 640, 420);
    if (!start_folder.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start_folder.c_str());
    std::optional<std::string> chosen;
    if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
      if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
        chosen = name;
        g_free(name);
      }
    }
    gtk_widget_destroy(chooser);
    return chosen;
  }

 private:
  std::function<GtkWindow*(Window*)> native_;
};

// GtkStatusIcon: shown by X11 system trays (XEmbed). A double click of the left button activates,
// the right button ("popup-menu") opens the menu.
class GtkTray final : public TrayIcon {
 public:
  ~GtkTray() override { Remove(); }

  bool Add(const Image& icon, const std::string& tip, std::vector<TrayMenuItem> menu, TrayHandlers handlers) override {
    Remove();
    GdkPixbuf* pixbuf = PixbufFromImage(icon);
    icon_ = pixbuf ? gtk_status_icon_new_from_pixbuf(pixbuf) : gtk_status_icon_new_from_icon_name("folder-download");
    if (pixbuf) g_object_unref(pixbuf);
    gtk_status_icon_set_tooltip_text(icon_, tip.c_str());
    items_ = std::move(menu);
    handlers_ = std::move(handlers);
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    for (const TrayMenuItem& item : items_) {
      GtkWidget* w = gtk_menu_item_new_with_label(item.text.c_str());
      g_object_set_data(G_OBJECT(w), "ui-item-id", GINT_TO_POINTER(item.id));
      g_signal_connect(w, "activate", G_CALLBACK(&GtkTray::OnItem), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
    }
    gtk_widget_show_all(menu_);
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(&GtkTray::OnPress), this);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(&GtkTray::OnPopup), this);
    gtk_status_icon_set_visible(icon_, TRUE);
    return true;
  }

  void Remove() override {
    if (icon_) {
      g_signal_handlers_disconnect_by_data(icon_, this);
      gtk_status_icon_set_visible(icon_, FALSE);
      g_object_unref(icon_);
      icon_ = nullptr;
    }
    if (menu_) {
      gtk_widget_destroy(menu_);
      g_object_unref(menu_);
      menu_ = nullptr;
    }
  }

  bool IsShown() const override { return icon_ != nullptr; }

 private:
  static gboolean OnPress(GtkStatusIcon*, GdkEventButton* ev, GtkTray* self) {
    if (ev->type != GDK_2BUTTON_PRESS || ev->button != 1) return FALSE;
    auto on_activate = self->handlers_.on_activate;  // may remove the icon
    if (on_activate) on_activate();
    return TRUE;
  }
  static void OnPopup(GtkStatusIcon* icon, guint button, guint time, GtkTray* self) {
    gtk_menu_popup(GTK_MENU(self->menu_), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
  }
  static void OnItem(GtkMenuItem* item, GtkTray* self) {
    auto on_item = self->handlers_.on_menu_item;
    if (on_item) on_item(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "ui-item-id")));
  }

  GtkStatusIcon* icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::vector<TrayMenuItem> items_;
  TrayHandlers handlers_;
};

// Links and folders through xdg-open with an argv (platform::XdgShellOpener refuses anything but
// http/https links and existing folders); a file is shown by the file manager's D-Bus interface
// with it selected, else its folder is opened.
class GtkShell final : public Shell {
 public:
  bool OpenUrl(const std::string& url) override { return platform::IsOpenableWebLink(url) && opener_.Open(url); }
  bool OpenFolder(const std::string& folder) override { return opener_.Open(folder); }
  bool RevealFile(const std::string& file) override {
    if (ShowItem(file)) return true;
    gchar* dir = g_path_get_dirname(file.c_str());
    const bool opened = opener_.Open(dir);
    g_free(dir);
    return opened;
  }

 private:
  // Whether a session bus is there to ask. Without one GIO would try to autolaunch a bus daemon.
  static bool HaveSessionBus() {
    if (g_getenv("DBUS_SESSION_BUS_ADDRESS")) return true;
    const gchar* runtime = g_getenv("XDG_RUNTIME_DIR");
    if (!runtime) return false;
    gchar* socket = g_build_filename(runtime, "bus", nullptr);
    const bool exists = g_file_test(socket, G_FILE_TEST_EXISTS);
    g_free(socket);
    return exists;
  }

  static bool ShowItem(const std::string& file) {
    if (!g_file_test(file.c_str(), G_FILE_TEST_EXISTS) || !HaveSessionBus()) return false;
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    if (!uri) return false;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bool shown = false;
    if (bus) {
      const gchar* uris[] = {uri, nullptr};
      GVariant* reply =
          g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""),
                                      nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
      if (reply) {
        shown = true;
        g_variant_unref(reply);
      }
      g_object_unref(bus);
    }
    g_free(uri);
    return shown;
  }

  platform::XdgShellOpener opener_;
};

class GtkBackend final : public Backend {
 public:
  GtkBackend()
      : timers_(CreateThreadTimerService()),
        loop_(*timers_),
        main_loop_(g_main_loop_new(nullptr, FALSE)),
        boxes_(loop_, [this](Window* w) { return NativeOf(w); }),
        folders_([this](Window* w) { return NativeOf(w); }) {
    loop_.SetWakeUp([this] {
      // g_idle_add is safe from any thread and always runs on the thread running the main loop,
      // unlike g_main_context_invoke, which runs the work on the caller when it can take the context.
      if (!wake_pending_.exchange(true)) g_idle_add(&GtkBackend::OnWake, this);
    });
  }

  ~GtkBackend() override {
    loop_.SetWakeUp(nullptr);
    tray_.Remove();
    hosts_.clear();
    // Let an idle call that is still queued run while this object exists.
    for (int i = 0; i < 1000 && (wake_pending_ || g_main_context_pending(nullptr)); ++i)
      g_main_context_iteration(nullptr, FALSE);
    g_main_loop_unref(main_loop_);
  }

  UiLoop& Loop() override { return loop_; }

  bool CreateNativeWindow(Window& window, std::string*) override {
    hosts_[&window] = std::make_unique<GtkHost>(window);
    return true;
  }
  void DestroyNativeWindow(Window& window) override { hosts_.erase(&window); }

  void Run() override {
    if (quit_pending_) {
      quit_pending_ = false;
      return;
    }
    g_main_loop_run(main_loop_);
  }
  void Quit() override { g_idle_add(&GtkBackend::OnQuit, this); }
  void Pump() override {
    for (int i = 0; i < 10000 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    loop_.RunPosted();
    CheckModals();
  }

  int RunModal(DialogModel& dialog, Window* owner) override {
    GtkDialogRun run(dialog, owner ? NativeOf(owner) : nullptr);
    modals_.push_back(&run);
    const int result = run.Run();
    modals_.pop_back();
    return result;
  }

  MessageBox& MessageBoxes() override { return boxes_; }
  FolderPicker& Folders() override { return folders_; }
  TrayIcon& Tray() override { return tray_; }
  Shell& GetShell() override { return shell_; }

 private:
  GtkWindow* NativeOf(Window* window) {
    auto it = hosts_.find(window);
    return it == hosts_.end() ? nullptr : it->second->NativeWindow();
  }

  void CheckModals() {
    for (GtkDialogRun* run : modals_) run->Check();
  }

  static gboolean OnWake(gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    // Cleared first: work posted while this runs schedules the next call.
    self->wake_pending_ = false;
    self->loop_.RunPosted();
    self->CheckModals();
    return G_SOURCE_REMOVE;
  }

  static gboolean OnQuit(gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    if (g_main_loop_is_running(self->main_loop_))
      g_main_loop_quit(self->main_loop_);
    else
      self->quit_pending_ = true;  // asked before Run: the next Run returns at once
    return G_SOURCE_REMOVE;
  }

  std::unique_ptr<TimerService> timers_;
  UiLoop loop_;
  GMainLoop* main_loop_;
  std::atomic<bool> wake_pending_{false};
  bool quit_pending_ = false;
  std::map<const Window*, std::unique_ptr<GtkHost>> hosts_;
  std::vector<GtkDialogRun*> modals_;
  GtkMessageBoxes boxes_;
  GtkFolderPicker folders_;
  GtkTray tray_;
  GtkShell shell_;
};

}  // namespace

std::vector<Rect> GtkDialogControlRects(const DialogModel& dialog) {
  DialogModel copy = dialog;
  GtkDialogRun run(copy, nullptr);
  return run.ControlRects();
}

std::unique_ptr<Backend> CreateGtkBackend(std::string* error) {
  static bool initialised = false;
  if (!initialised) {
    // Number formats must not follow the user's locale ("%0.1f" gives "1.5", never "1,5"), so GTK
    // does not call setlocale; texts are UTF-8 either way.
    gtk_disable_setlocale();
    if (!gtk_init_check(nullptr, nullptr)) {
      if (error) *error = "cannot open the display (is DISPLAY set?)";
      return nullptr;
    }
    initialised = true;
  }
  return std::make_unique<GtkBackend>();
}

}  // namespace ui
