// The headless service's indicator in the top bar: its state, the platform
// connection and the agents assigned to this computer, with Start and Stop.
//
// It reads only the status file and the state of the headless user unit,
// and calls only AgentAction on the program's control endpoint. The menu
// opens only fixed destinations, never an address that an agent supplied.
// An action sends no address, command, credential or path: the program
// resolves the account, folders and ownership itself.

import Clutter from 'gi://Clutter';
import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import St from 'gi://St';

import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';
import * as Main from 'resource:///org/gnome/shell/ui/main.js';
import * as PanelMenu from 'resource:///org/gnome/shell/ui/panelMenu.js';
import * as PopupMenu from 'resource:///org/gnome/shell/ui/popupMenu.js';

import {actionStep, agentKey, failureNote, statusModel} from './model.js';

const UNIT = 'my-corvane-headless.service';
const OPEN_URL = 'https://{maker_web_host}/redezidid/#/settings/headless';
const MAX_BYTES = 65536;
const HOST = 'com.harbrook.redezidid.SingleInstance';
const HOST_PATH = '/com/harbrook/redezidid/SingleInstance';

const NAME = 'ReDezidid Headless';
const HOST_INTERFACE = 'org.SingleInstance.DBus';
const SYSTEMD = 'org.freedesktop.systemd1';
const UNIT_TIMEOUT_MS = 1500;
const ACTION_TIMEOUT_MS = 60000;
const REFRESH_SECONDS = 5;
const CONFIRM_SECONDS = 10;

Gio._promisify(Gio.DBusConnection.prototype, 'call');
Gio._promisify(Gio.File.prototype, 'query_info_async');
Gio._promisify(Gio.File.prototype, 'load_contents_async');
Gio._promisify(Gio.AppInfo, 'launch_default_for_uri_async');

async function unitState(cancellable) {
    const bus = Gio.DBus.session;
    let path;
    try {
        const reply = await bus.call(SYSTEMD, '/org/freedesktop/systemd1', 'org.freedesktop.systemd1.Manager',
            'GetUnit', new GLib.Variant('(s)', [UNIT]), new GLib.VariantType('(o)'), Gio.DBusCallFlags.NONE,
            UNIT_TIMEOUT_MS, cancellable);
        [path] = reply.recursiveUnpack();
    } catch (e) {
        if (e instanceof GLib.Error && Gio.DBusError.get_remote_error(e) === 'org.freedesktop.systemd1.NoSuchUnit')
            return 'not-found';
        throw e;
    }
    const reply = await bus.call(SYSTEMD, path, 'org.freedesktop.DBus.Properties', 'Get',
        new GLib.Variant('(ss)', ['org.freedesktop.systemd1.Unit', 'ActiveState']), new GLib.VariantType('(v)'),
        Gio.DBusCallFlags.NONE, UNIT_TIMEOUT_MS, cancellable);
    const [state] = reply.recursiveUnpack();
    return state;
}

// A linked, oversized or non-regular file counts as no report.
async function readReport(cancellable) {
    const file = Gio.File.new_for_path(
        GLib.build_filenamev([GLib.get_user_runtime_dir(), 'my-corvane', 'headless-status-v2.json']));
    const info = await file.query_info_async('standard::type,standard::size,standard::is-symlink',
        Gio.FileQueryInfoFlags.NOFOLLOW_SYMLINKS, GLib.PRIORITY_DEFAULT, cancellable);
    if (info.get_is_symlink() || info.get_file_type() !== Gio.FileType.REGULAR || info.get_size() > MAX_BYTES)
        return null;
    const [contents] = await file.load_contents_async(cancellable);
    if (contents.length > MAX_BYTES) return null;
    return JSON.parse(new TextDecoder('utf-8', {fatal: true}).decode(contents));
}

function logUri() {
    const path = GLib.build_filenamev([GLib.get_user_data_dir(), 'com.harbrook.redezidid', 'logs', 'my-corvane.log']);
    return Gio.File.new_for_path(path).get_uri();
}

export default class HeadlessIndicator extends Extension {
    enable() {
        // Late results of an earlier enable see another number and are dropped.
        this._generation = (this._generation ?? 0) + 1;
        this._pending = new Map();
        this._cancellable = new Gio.Cancellable();
        this._confirmation = null;
        this._confirmTimer = 0;
        this._refreshing = false;
        this._rowsSignature = null;
        this._buttons = new Map();
        this._model = null;

        this._button = new PanelMenu.Button(0.0, NAME, false);
        const face = new St.BoxLayout({style_class: 'panel-status-menu-box'});
        face.add_child(new St.Icon({
            gicon: Gio.icon_new_for_string(GLib.build_filenamev([this.path, 'redezidid-symbolic.svg'])),
            style_class: 'system-status-icon',
        }));
        this._dot = new St.Label({
            text: '\u25CF',
            style_class: 'redezidid-status-dot redezidid-muted',
            y_align: Clutter.ActorAlign.CENTER,
        });
        face.add_child(this._dot);
        this._button.add_child(face);

        const menu = this._button.menu;
        menu.actor.add_style_class_name('redezidid-indicator-menu');
        const title = new PopupMenu.PopupMenuItem(NAME, {reactive: false});
        title.label.add_style_class_name('redezidid-heading');
        menu.addMenuItem(title);
        this._statusItem = new PopupMenu.PopupMenuItem('Reading status…', {reactive: false});
        menu.addMenuItem(this._statusItem);
        this._noteItem = new PopupMenu.PopupMenuItem('', {reactive: false});
        this._noteItem.label.add_style_class_name('redezidid-note');
        this._noteItem.visible = false;
        menu.addMenuItem(this._noteItem);

        this._rowsBox = new St.BoxLayout({vertical: true});
        const scroll = new St.ScrollView({
            style_class: 'redezidid-agent-scroll',
            hscrollbar_policy: St.PolicyType.NEVER,
            vscrollbar_policy: St.PolicyType.AUTOMATIC,
        });
        scroll.child = this._rowsBox;
        const rows = new PopupMenu.PopupMenuSection();
        rows.actor.add_child(scroll);
        menu.addMenuItem(rows);

        menu.addMenuItem(new PopupMenu.PopupSeparatorMenuItem());
        menu.addAction('Open ReDezidid', () => this._open(OPEN_URL));
        menu.addAction('View logs', () => this._open(logUri()));

        menu.connect('open-state-changed', (_menu, open) => {
            this._dropConfirmation();
            if (open) this._refresh();
        });

        Main.panel.addToStatusArea(this.uuid, this._button);
        this._timer = GLib.timeout_add_seconds(GLib.PRIORITY_DEFAULT, REFRESH_SECONDS, () => {
            this._refresh();
            return GLib.SOURCE_CONTINUE;
        });
        this._refresh();
    }

    disable() {
        this._generation = (this._generation ?? 0) + 1;
        this._dropConfirmation();
        this._cancellable?.cancel();
        if (this._timer) GLib.Source.remove(this._timer);
        this._timer = 0;
        this._button?.destroy();
        this._button = null;
        this._dot = null;
        this._statusItem = null;
        this._noteItem = null;
        this._rowsBox = null;
        this._buttons = null;
        this._pending = null;
        this._cancellable = null;
        this._model = null;
    }

    _open(uri) {
        Gio.AppInfo.launch_default_for_uri_async(uri, null, null)
            .catch(() => Main.notify(NAME, 'Could not open that destination.'));
    }

    async _refresh() {
        if (this._refreshing || !this._button) return;
        this._refreshing = true;
        const generation = this._generation;
        const cancellable = this._cancellable;
        try {
            const [unit, report] = await Promise.all([
                unitState(cancellable).catch(() => 'unknown'),
                readReport(cancellable).catch(() => null),
            ]);
            if (generation === this._generation) this._render(statusModel(unit, report, Date.now() / 1000));
        } catch (e) {
            logError(e, NAME);
        } finally {
            if (generation === this._generation) this._refreshing = false;
        }
    }

    _render(model) {
        this._model = model;
        this._button.accessible_name = `${NAME}: ${model.status}`;
        this._dot.style_class = `redezidid-status-dot redezidid-${model.tone}`;
        this._statusItem.label.text = model.status;
        this._noteItem.label.text = model.note;
        this._noteItem.visible = model.note !== '';
        const signature = JSON.stringify([model.rows, [...this._pending.keys()].sort()]);
        if (signature === this._rowsSignature) return;
        this._rowsSignature = signature;
        this._dropConfirmation();
        this._buildRows(model.rows);
    }

    _buildRows(rows) {
        this._rowsBox.destroy_all_children();
        this._buttons = new Map();
        for (const row of rows) {
            const item = new PopupMenu.PopupBaseMenuItem({reactive: false, can_focus: false});
            item.add_child(new St.Label({
                text: row.name,
                style_class: 'redezidid-agent-name',
                x_expand: true,
                y_align: Clutter.ActorAlign.CENTER,
            }));
            item.add_child(new St.Label({
                text: row.label,
                style_class: 'redezidid-agent-state',
                y_align: Clutter.ActorAlign.CENTER,
            }));
            if (row.action) {
                const key = agentKey(row);
                const pending = this._pending.has(key);
                const starts = row.action === 'start';
                const idle = starts ? 'Start' : 'Stop';
                const button = new St.Button({
                    label: pending ? (starts ? 'Starting…' : 'Stopping…') : idle,
                    style_class: 'button redezidid-agent-action',
                    reactive: !pending,
                    can_focus: !pending,
                });
                button.accessible_name = `${idle} ${row.name}`;
                button.connect('clicked', () => this._click(row, button));
                this._buttons.set(key, button);
                item.add_child(button);
            }
            this._rowsBox.add_child(item);
        }
    }

    _dropConfirmation() {
        if (this._confirmTimer) GLib.Source.remove(this._confirmTimer);
        this._confirmTimer = 0;
        const confirmation = this._confirmation;
        this._confirmation = null;
        const button = confirmation && this._buttons?.get(confirmation.key);
        if (button) button.label = 'Stop';
    }

    _stillShown(key, generation) {
        return this._model?.rows.some(row => agentKey(row) === key && row.generation === generation) ?? false;
    }

    async _click(row, button) {
        const key = agentKey(row);
        if (this._pending.has(key) || !row.action) return;
        const step = actionStep(row.action, key, this._confirmation, Date.now());
        this._dropConfirmation();
        if (!step.run) {
            if (!step.confirmation) return;
            this._confirmation = step.confirmation;
            button.label = 'Confirm stop';
            this._confirmTimer = GLib.timeout_add_seconds(GLib.PRIORITY_DEFAULT, CONFIRM_SECONDS, () => {
                this._confirmTimer = 0;
                this._dropConfirmation();
                return GLib.SOURCE_REMOVE;
            });
            return;
        }

        const generation = this._generation;
        this._pending.set(key, row.action);
        this._render(this._model);
        try {
            await Gio.DBus.session.call(HOST, HOST_PATH, HOST_INTERFACE, 'AgentAction',
                new GLib.Variant('(tttts)', [row.generation, row.group, row.id, row.epoch, row.action]),
                new GLib.VariantType('()'), Gio.DBusCallFlags.NONE, ACTION_TIMEOUT_MS, this._cancellable);
        } catch (e) {
            if (generation === this._generation && this._stillShown(key, row.generation)) {
                const note = failureNote(row, e?.message ?? e);
                Main.notify(note.title, note.body);
            }
        } finally {
            if (generation === this._generation) {
                this._pending.delete(key);
                this._rowsSignature = null;
                this._render(this._model);
                this._refresh();
            }
        }
    }
}
