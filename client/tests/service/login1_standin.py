#!/usr/bin/python3
# A stand-in for systemd-logind's manager on a private bus, for the keep-awake tests: it hands
# out an inhibitor descriptor for every Inhibit call, prints "inhibit WHAT WHO MODE" for it and
# "released" once every copy of that descriptor is closed.
#   login1_standin.py BUS_ADDRESS
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(sys.argv[1])


class Manager(dbus.service.Object):
    @dbus.service.method("org.freedesktop.login1.Manager", in_signature="ssss", out_signature="h")
    def Inhibit(self, what, who, why, mode):
        r, w = os.pipe()

        def gone(fd, cond):
            print("released", flush=True)
            os.close(fd)
            return False

        GLib.io_add_watch(r, GLib.IO_HUP | GLib.IO_ERR, gone)
        print("inhibit %s %s %s" % (what, who, mode), flush=True)
        fd = dbus.types.UnixFd(w)
        os.close(w)
        return fd


name = dbus.service.BusName("org.freedesktop.login1", bus)
Manager(bus, "/org/freedesktop/login1")
print("ready", flush=True)
GLib.MainLoop().run()
