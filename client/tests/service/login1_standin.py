#!/usr/bin/python3
# A stand-in for systemd-logind's manager on a private bus, for the keep-awake tests: it hands
# out an inhibitor descriptor for every Inhibit call, prints "inhibit WHAT WHO MODE" for it and
# "released" once every copy of that descriptor is closed, and answers the idle and lid settings
# as properties. With "mute" it takes Inhibit calls ("inhibit ... unanswered") and never answers.
#   login1_standin.py BUS_ADDRESS [mute]
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(sys.argv[1])
mute = len(sys.argv) > 2 and sys.argv[2] == "mute"
MANAGER = "org.freedesktop.login1.Manager"
SETTINGS = {
    "IdleAction": dbus.String("suspend"),
    "IdleActionUSec": dbus.UInt64(1800 * 1000000),
    "HandleLidSwitch": dbus.String("suspend"),
    "HandleLidSwitchExternalPower": dbus.String("ignore"),
}
waiting = []


class Manager(dbus.service.Object):
    @dbus.service.method(MANAGER, in_signature="ssss", out_signature="h",
                         async_callbacks=("ok", "fail"))
    def Inhibit(self, what, who, why, mode, ok, fail):
        if mute:
            waiting.append(ok)  # never answered
            print("inhibit %s %s %s unanswered" % (what, who, mode), flush=True)
            return
        r, w = os.pipe()

        def gone(fd, cond):
            print("released", flush=True)
            os.close(fd)
            return False

        GLib.io_add_watch(r, GLib.IO_HUP | GLib.IO_ERR, gone)
        print("inhibit %s %s %s" % (what, who, mode), flush=True)
        fd = dbus.types.UnixFd(w)
        os.close(w)
        ok(fd)

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="s",
                         out_signature="a{sv}")
    def GetAll(self, interface):
        return dbus.Dictionary(SETTINGS if interface == MANAGER else {}, signature="sv")


name = dbus.service.BusName("org.freedesktop.login1", bus)
Manager(bus, "/org/freedesktop/login1")
print("ready", flush=True)
GLib.MainLoop().run()
