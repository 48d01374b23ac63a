// The top-bar extension's status and action rules, run by Node's own test
// runner.

import assert from 'node:assert/strict';
import {test} from 'node:test';

import {MAX_AGENTS, actionStep, agentKey, failureNote, statusModel} from '../../src/headless/extension/files/model.js';

const NOW = 1_700_000_000;

function report(fields = {}) {
    return {version: 2, at: NOW, generation: 4, connection: 'connected', agents: [], ...fields};
}

function agent(id, state, fields = {}) {
    return {id, group: 3, epoch: 0, name: `Agent name ${id}`, state, ...fields};
}

function brief(model) {
    return {tone: model.tone, status: model.status, note: model.note, rows: model.rows.length};
}

test('the unit state decides before the report', () => {
    const cases = [
        ['not-found', {tone: 'muted', status: 'Headless not running', note: '', rows: 0}],
        ['failed', {tone: 'muted', status: 'Headless stopped', note: '', rows: 0}],
        ['inactive', {tone: 'muted', status: 'Headless stopped', note: '', rows: 0}],
        ['deactivating', {tone: 'muted', status: 'Headless stopped', note: '', rows: 0}],
        ['activating', {tone: 'warning', status: 'Starting headless…', note: '', rows: 0}],
        ['unknown', {tone: 'warning', status: 'Status unavailable', note: 'Could not read the headless service.', rows: 0}],
    ];
    const fresh = report({agents: [agent(1, 'working')]});
    for (const [unit, expected] of cases) assert.deepEqual(brief(statusModel(unit, fresh, NOW)), expected, unit);
});

test('a missing, stale or odd report waits for a fresh one', () => {
    const waiting = {tone: 'warning', status: 'Headless running', note: 'Waiting for a fresh status report.', rows: 0};
    const cases = [
        ['none', null, waiting],
        ['version 1', report({version: 1}), waiting],
        ['at not a number', report({at: String(NOW)}), waiting],
        ['at infinite', report({at: Infinity}), waiting],
        ['25 s old', report({at: NOW - 25}), waiting],
        ['6 s ahead', report({at: NOW + 6}), waiting],
        ['unknown connection', report({connection: 'offline'}),
            {tone: 'warning', status: 'Headless running', note: 'Status report unavailable.', rows: 0}],
        ['20 s old', report({at: NOW - 20}),
            {tone: 'connected', status: 'Connected', note: 'No agents assigned to this computer.', rows: 0}],
        ['5 s ahead', report({at: NOW + 5}),
            {tone: 'connected', status: 'Connected', note: 'No agents assigned to this computer.', rows: 0}],
    ];
    for (const [name, given, expected] of cases)
        assert.deepEqual(brief(statusModel('active', given, NOW)), expected, name);
});

test('connected rows: working first, then by name, with their actions', () => {
    const model = statusModel('active', report({
        agents: [agent(2, 'stopped', {name: 'Bravo'}), agent(3, 'stopped', {name: 'Alpha'}),
            agent(1, 'working', {name: 'Zulu'})],
    }), NOW);
    assert.equal(model.title, 'ReDezidid Headless');
    assert.equal(model.tone, 'connected');
    assert.equal(model.status, 'Connected');
    assert.equal(model.note, '3 agents · 1 working');
    assert.deepEqual(model.rows.map(row => [row.name, row.label, row.action]),
        [['Zulu', 'Working', 'stop'], ['Alpha', 'Stopped', 'start'], ['Bravo', 'Stopped', 'start']]);
    assert.deepEqual(model.rows[0], {
        id: 1, group: 3, epoch: 0, name: 'Zulu', state: 'working', label: 'Working', generation: 4, action: 'stop',
    });
    assert.equal(agentKey(model.rows[0]), '3:1:0');
});

test('actions only while connected with a usable generation', () => {
    const states = ['working', 'ready', 'approval', 'stopped', 'blocked', 'starting', 'sleeping'];
    const agents = states.map((state, i) => agent(i + 1, state));
    const actions = model => Object.fromEntries(model.rows.map(row => [row.state, row.action]));
    assert.deepEqual(actions(statusModel('active', report({agents}), NOW)), {
        working: 'stop', ready: 'stop', approval: 'stop', stopped: 'start', blocked: 'start', starting: null,
        sleeping: null,
    });
    for (const fields of [{connection: 'reconnecting'}, {generation: null}, {generation: -1}, {generation: 1.5}]) {
        const model = statusModel('active', report({agents, ...fields}), NOW);
        assert.equal(model.rows.length, states.length, JSON.stringify(fields));
        assert.ok(model.rows.every(row => row.action === null), JSON.stringify(fields));
    }
    const reconnecting = statusModel('active', report({agents: [agent(1, 'ready')], connection: 'reconnecting'}), NOW);
    assert.deepEqual(brief(reconnecting), {tone: 'warning', status: 'Reconnecting…', note: '1 agent · 0 working', rows: 1});
});

test('signed out lists no rows', () => {
    const model = statusModel('active', report({connection: 'needs-sign-in', agents: [agent(1, 'working')]}), NOW);
    assert.deepEqual(brief(model), {tone: 'warning', status: 'Sign-in needed', note: 'Open ReDezidid to sign in.', rows: 0});
});

test('rows that cannot be shown are left out, at most 100 kept', () => {
    const odd = [
        agent(0, 'working'), agent(-1, 'working'), agent('5', 'working'), agent(6, 'working', {group: 0}),
        agent(7, 'working', {epoch: -1}), agent(8, 'working', {epoch: 0.5}), agent(9, 'unknown'),
        agent(10, 'toString'), null, 'row',
    ];
    assert.equal(statusModel('active', report({agents: odd}), NOW).rows.length, 0);
    assert.equal(statusModel('active', report({agents: {}}), NOW).rows.length, 0);

    const many = Array.from({length: 150}, (_, i) => agent(i + 1, 'ready'));
    const rows = statusModel('active', report({agents: [agent(0, 'ready'), ...many]}), NOW).rows;
    assert.equal(rows.length, MAX_AGENTS);
    assert.deepEqual(rows.map(row => row.id).sort((a, b) => a - b), many.slice(0, 100).map(row => row.id));
});

test('names and labels are cleaned', () => {
    const long = 'é'.repeat(90);
    const cases = [
        [{name: ' A\u0000b\t\n c\u007f '}, 'A b c', 'Ready'],
        [{name: '\u0001 \u001f'}, 'Agent 7', 'Ready'],
        [{name: 42}, 'Agent 7', 'Ready'],
        [{name: long}, 'é'.repeat(80), 'Ready'],
        [{state: 'blocked', reason: 'quota'}, 'Agent name 7', 'Usage limit'],
        [{state: 'blocked', reason: 'engine_blocked'}, 'Agent name 7', 'Check AI engine'],
        [{state: 'blocked', reason: 'novel'}, 'Agent name 7', 'Needs attention'],
        [{state: 'blocked'}, 'Agent name 7', 'Needs attention'],
        [{state: 'approval', reason: 'quota'}, 'Agent name 7', 'Needs approval'],
    ];
    for (const [fields, name, label] of cases) {
        const [row] = statusModel('active', report({agents: [agent(7, 'ready', fields)]}), NOW).rows;
        assert.deepEqual([row.name, row.label], [name, label], JSON.stringify(fields));
    }
});

test('stop takes a second click within 10 s; start runs at once', () => {
    const t = 50_000;
    assert.deepEqual(actionStep('start', 'a', null, t), {run: true, confirmation: null});
    assert.deepEqual(actionStep('open', 'a', {key: 'a', deadline: t + 1}, t), {run: false, confirmation: null});

    const first = actionStep('stop', 'a', null, t);
    assert.deepEqual(first, {run: false, confirmation: {key: 'a', deadline: t + 10_000}});
    assert.deepEqual(actionStep('stop', 'a', first.confirmation, t + 9_999), {run: true, confirmation: null});
    assert.deepEqual(actionStep('stop', 'a', first.confirmation, t + 10_000),
        {run: false, confirmation: {key: 'a', deadline: t + 20_000}});
    assert.deepEqual(actionStep('stop', 'b', first.confirmation, t + 1),
        {run: false, confirmation: {key: 'b', deadline: t + 10_001}});
});

test('a failed action shows the program\'s own sentence, without the bus error name', () => {
    const sentence = 'Choose this agent’s AI account in ReDezidid before starting.';
    const cases = [
        [`GDBus.Error:org.freedesktop.DBus.Error.Failed: ${sentence}`, sentence],
        // Only the name in front goes: up to the first colon, when a space follows it.
        [`GDBus.Error:com.example.Refused: Refused: ${sentence}`, `Refused: ${sentence}`],
        ['GDBus.Error:org.freedesktop.DBus.Error.Failed:tight', 'GDBus.Error:org.freedesktop.DBus.Error.Failed:tight'],
        ['Timeout was reached', 'Timeout was reached'],
        [`GDBus.Error:org.freedesktop.DBus.Error.Failed: ${'é'.repeat(300)}`, 'é'.repeat(240)],
    ];
    for (const [message, body] of cases)
        assert.deepEqual(failureNote({action: 'start', name: 'Agent 766'}, message),
            {title: 'Could not start Agent 766', body}, message);
});
