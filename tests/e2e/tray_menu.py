#!/usr/bin/python3
'''Reads and clicks the menu of the notification-area item that registered
with the test watcher, over com.canonical.dbusmenu.

  tray_menu.py WATCHER_LOG layout        prints the menu rows as JSON
  tray_menu.py WATCHER_LOG click LABEL   clicks the row with that label
  tray_menu.py WATCHER_LOG title         prints the item's title
'''
import json
import os
import re
import sys

import dbus

ITEM = 'org.kde.StatusNotifierItem'
MENU = 'com.canonical.dbusmenu'


def find_item(bus, watcher_log):
    paths = re.findall(r'RegisterStatusNotifierItem "([^"]+)"', open(watcher_log).read())
    if not paths:
        sys.exit('no item registered')
    path = paths[-1]
    # The registration names only the path, so the owner is the connection
    # that answers there; found once and remembered beside the log, since
    # connections that never answer (an accessibility bridge's) cost a time-out.
    cache = watcher_log + '.owner'
    names = [n for n in bus.list_names() if n.startswith(':') and n != bus.get_unique_name()]
    if os.path.exists(cache):
        names.insert(0, open(cache).read())
    for name in names:
        try:
            props = dbus.Interface(bus.get_object(name, path, introspect=False), dbus.PROPERTIES_IFACE)
            menu = props.Get(ITEM, 'Menu', timeout=2)
        except dbus.DBusException:
            continue
        with open(cache, 'w') as f:
            f.write(name)
        return name, menu, props
    sys.exit('the registered item does not answer')


def rows(menu):
    _, layout = menu.GetLayout(0, -1, dbus.Array([], signature='s'))
    out = []
    for child in layout[2]:
        cid, props, _ = child
        out.append({
            'id': int(cid),
            'type': str(props.get('type', 'standard')),
            'label': str(props.get('label', '')),
            'enabled': bool(props.get('enabled', True)),
            'visible': bool(props.get('visible', True)),
            'check': str(props.get('toggle-type', '')) == 'checkmark',
            'checked': int(props.get('toggle-state', 0)) == 1,
        })
    return out


def main():
    bus = dbus.SessionBus()
    name, menu_path, props = find_item(bus, sys.argv[1])
    menu = dbus.Interface(bus.get_object(name, menu_path, introspect=False), MENU)
    if sys.argv[2] == 'layout':
        print(json.dumps(rows(menu)))
    elif sys.argv[2] == 'title':
        print(str(props.Get(ITEM, 'Title')))
    elif sys.argv[2] == 'click':
        row = next((r for r in rows(menu) if r['label'] == sys.argv[3]), None)
        if row is None:
            sys.exit('no row ' + sys.argv[3])
        menu.Event(dbus.Int32(row['id']), 'clicked', dbus.Int32(0, variant_level=1), dbus.UInt32(0))
    else:
        sys.exit('unknown command')


main()
