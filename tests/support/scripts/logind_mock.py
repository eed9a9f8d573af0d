#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# logind on the bus that DBUS_SYSTEM_BUS_ADDRESS names, from python3-dbusmock's logind template plus
# the shutdown calls, for tests of the warned shutdown. Prints "READY" once the name is owned and
# "CALL <method> <args...>" for each call of the shutdown methods.
#   logind_mock.py MODE CALL_LOG
# MODE: accept (both methods), no-wall (no SetWallMessage), refuse (ScheduleShutdown answers an
# access error), hang (ScheduleShutdown never answers within the test's time).
import ctypes
import os
import sys
import time

try:
    import dbus
    import dbus.mainloop.glib
    import dbus.service
    import dbusmock.mockobject
    import dbusmock.testcase
except ImportError as error:
    sys.stderr.write(f"logind_mock: {error}: install the Debian package python3-dbusmock\n")
    sys.exit(2)

MANAGER = "org.freedesktop.login1.Manager"


def report(*fields):
    sys.stdout.buffer.write((" ".join(["CALL"] + [str(f) for f in fields]) + "\n").encode("utf-8"))
    sys.stdout.flush()


def schedule_accept(self, kind, usec):
    report("ScheduleShutdown", kind, int(usec))
    self.Set(MANAGER, "ScheduledShutdown", dbus.Struct((kind, dbus.UInt64(usec)), signature="st"))


def schedule_refuse(self, kind, usec):
    report("ScheduleShutdown", kind, int(usec))
    raise dbus.exceptions.DBusException("Interactive authentication required.",
                                        name="org.freedesktop.DBus.Error.AccessDenied")


def schedule_hang(self, kind, usec):
    report("ScheduleShutdown", kind, int(usec))
    time.sleep(30)


def set_wall(self, message, enable):
    report("SetWallMessage", message, int(bool(enable)))


def main():
    mode = sys.argv[1]
    call_log = sys.argv[2]
    if not os.environ.get("DBUS_SYSTEM_BUS_ADDRESS"):
        sys.stderr.write("logind_mock: DBUS_SYSTEM_BUS_ADDRESS is not set; refusing the real system bus\n")
        sys.exit(2)
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    module = dbusmock.mockobject.load_module("logind")
    bus = dbusmock.testcase.DBusTestCase.get_dbus(True)
    should_run = {True}
    bus.add_signal_receiver(should_run.pop, signal_name="Disconnected", path="/org/freedesktop/DBus/Local",
                            dbus_interface="org.freedesktop.DBus.Local")
    name = dbus.service.BusName(module.BUS_NAME, bus, allow_replacement=True, replace_existing=True,
                                do_not_queue=True)
    main_object = dbusmock.mockobject.DBusMockObject(name, module.MAIN_OBJ, module.MAIN_IFACE, {}, call_log, False)
    main_object.AddTemplate("logind", None)
    dbusmock.mockobject.objects[module.MAIN_OBJ] = main_object
    schedule = {"accept": schedule_accept, "no-wall": schedule_accept, "refuse": schedule_refuse,
                "hang": schedule_hang}[mode]
    main_object.AddMethod(MANAGER, "ScheduleShutdown", "st", "", schedule)
    if mode != "no-wall":
        main_object.AddMethod(MANAGER, "SetWallMessage", "sb", "", set_wall)
    main_object.AddProperty(MANAGER, "ScheduledShutdown", dbus.Struct(("", dbus.UInt64(0)), signature="st"))
    print("READY", flush=True)
    libglib = ctypes.cdll.LoadLibrary("libglib-2.0.so.0")
    while should_run:
        libglib.g_main_context_iteration(None, True)


main()
