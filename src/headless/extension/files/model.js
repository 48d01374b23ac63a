// The indicator's status and action rules, free of the Shell so they can be
// tested on their own.
//
// The status model carries no credentials, command lines or service
// controls: only what the menu shows about the agents assigned to this
// computer.

export const STALE_SECONDS = 20;
export const MAX_AGENTS = 100;

const FUTURE_SECONDS = 5;
const NAME_CHARACTERS = 80;
const CONFIRM_MS = 10000;
const ERROR_CHARACTERS = 240;
const REMOTE_ERROR = 'GDBus.Error:';
const TITLE = 'ReDezidid Headless';

const STATES = {
    working: 'Working',
    ready: 'Ready',
    starting: 'Starting',
    approval: 'Needs approval',
    stopped: 'Stopped',
    blocked: 'Needs attention',
    sleeping: 'Sleeping',
};

const REASONS = {
    signed_out: 'Check AI account',
    keychain_locked: 'Account locked',
    quota: 'Usage limit',
    paid_usage: 'Usage consent needed',
    folder: 'Choose folders',
    binding: 'Check setup',
    adapter: 'Check AI engine',
    engine_blocked: 'Check AI engine',
    setup_incomplete: 'Finish setup',
    permission_mode: 'Check permissions',
    resource_limit: 'Parked for safety',
};

const ACTIONS = {
    working: 'stop',
    ready: 'stop',
    approval: 'stop',
    stopped: 'start',
    blocked: 'start',
};

const has = (table, key) => typeof key === 'string' && Object.prototype.hasOwnProperty.call(table, key);

export function agentKey(row) {
    return `${row.group}:${row.id}:${row.epoch}`;
}

// A stop can interrupt a running turn, so it always takes a second click;
// a closed menu or a ten-second pause drops the confirmation.
export function actionStep(action, key, confirmation, now) {
    if (action === 'start') return {run: true, confirmation: null};
    if (action !== 'stop') return {run: false, confirmation: null};
    if (confirmation && confirmation.key === key && now < confirmation.deadline)
        return {run: true, confirmation: null};
    return {run: false, confirmation: {key, deadline: now + CONFIRM_MS}};
}

// GLib writes a remote error's message as "GDBus.Error:<error name>: <text>";
// the person reads the program's own text, so the name goes as
// g_dbus_error_strip_remote_error takes it off: up to the first colon after
// the prefix, when a space follows that colon.
function remoteText(message) {
    if (!message.startsWith(REMOTE_ERROR)) return message;
    const colon = message.indexOf(':', REMOTE_ERROR.length);
    return colon >= 0 && message[colon + 1] === ' ' ? message.slice(colon + 2) : message;
}

// The notification of an action the program refused or could not run.
export function failureNote(row, message) {
    return {
        title: `Could not ${row.action} ${row.name}`,
        body: Array.from(remoteText(String(message))).slice(0, ERROR_CHARACTERS).join(''),
    };
}

function cleanName(name, id) {
    if (typeof name !== 'string') return `Agent ${id}`;
    const cleaned = Array.from(name.replace(/[\u0000-\u001f\u007f]/g, ' ').replace(/\s+/g, ' ').trim())
        .slice(0, NAME_CHARACTERS)
        .join('');
    return cleaned === '' ? `Agent ${id}` : cleaned;
}

function kept(row) {
    return row !== null && typeof row === 'object' &&
        Number.isSafeInteger(row.id) && row.id > 0 &&
        Number.isSafeInteger(row.group) && row.group > 0 &&
        Number.isSafeInteger(row.epoch) && row.epoch >= 0 &&
        has(STATES, row.state);
}

function model(tone, status, note = '', rows = []) {
    return {title: TITLE, tone, status, note, rows};
}

export function statusModel(unit, report, now) {
    if (unit === 'inactive' || unit === 'failed' || unit === 'deactivating' || unit === 'not-found')
        return model('muted', unit === 'not-found' ? 'Headless not running' : 'Headless stopped');
    if (unit === 'activating') return model('warning', 'Starting headless…');
    if (unit !== 'active') return model('warning', 'Status unavailable', 'Could not read the headless service.');

    if (!report || typeof report !== 'object' || report.version !== 2 || !Number.isFinite(report.at) ||
        now - report.at > STALE_SECONDS || report.at - now > FUTURE_SECONDS)
        return model('warning', 'Headless running', 'Waiting for a fresh status report.');
    const connection = report.connection;
    if (connection !== 'connected' && connection !== 'reconnecting' && connection !== 'needs-sign-in')
        return model('warning', 'Headless running', 'Status report unavailable.');

    const generation = report.generation;
    const actionable = connection === 'connected' && Number.isSafeInteger(generation) && generation >= 0;
    const listed = connection === 'needs-sign-in' || !Array.isArray(report.agents) ? [] : report.agents;
    const rows = listed.filter(kept).slice(0, MAX_AGENTS).map(row => ({
        id: row.id,
        group: row.group,
        epoch: row.epoch,
        name: cleanName(row.name, row.id),
        state: row.state,
        label: row.state === 'blocked'
            ? (has(REASONS, row.reason) ? REASONS[row.reason] : STATES.blocked)
            : STATES[row.state],
        generation,
        action: actionable && has(ACTIONS, row.state) ? ACTIONS[row.state] : null,
    }));
    rows.sort((a, b) => {
        const working = (b.state === 'working') - (a.state === 'working');
        return working !== 0 ? working : a.name.localeCompare(b.name);
    });

    const tone = connection === 'connected' ? 'connected' : 'warning';
    const status = {connected: 'Connected', 'needs-sign-in': 'Sign-in needed', reconnecting: 'Reconnecting…'}[connection];
    let note;
    if (rows.length > 0) {
        const working = rows.filter(row => row.state === 'working').length;
        note = `${rows.length} ${rows.length === 1 ? 'agent' : 'agents'} · ${working} working`;
    } else {
        note = connection === 'needs-sign-in' ? 'Open ReDezidid to sign in.' : 'No agents assigned to this computer.';
    }
    return model(tone, status, note, rows);
}
