// desktop.agents: engines, sessions and the agent policy. Answers and native
// events arrive in any order, so the group fences what it keeps: by sign-in
// identity for session commands, by revision for engine-row facts, by read
// number and version for the session list; a send identity makes a repeated
// prompt safe to retry.
(function () {
  'use strict';
  if (window.top !== window) return;
  var desktop = window.__CORVANE_DESKTOP__;
  var ipc = window.__CORVANE_IPC__;
  if (!desktop || desktop.agents) return;
  if (!ipc || typeof ipc.invoke !== 'function' || typeof ipc.listen !== 'function') return;

  var PREFIX = '[my-corvane] agents ';
  var IDENTITY_KEYS = ['account', 'identity_check', 'signed_in', 'billing', 'ready', 'can_login', 'fix'];
  var ROW_IDENTITY_KEYS = ['account', 'signed_in', 'billing', 'can_login', 'fix'];
  var RECEIPT_KEYS = ['dropped', 'orphaned', 'isolated_profile', 'created_profile'];
  var MAX_PENDING_SENDS = 64;

  function isObject(value) { return value !== null && typeof value === 'object' && !Array.isArray(value); }
  function isNumber(value) { return typeof value === 'number' && value === value; }
  function textOrNull(value) { return value === undefined || value === null ? null : String(value); }
  function copy(value) { return value === undefined ? undefined : JSON.parse(JSON.stringify(value)); }
  function dispatch(topic, detail) {
    try { window.dispatchEvent(new CustomEvent('corvane-desktop:' + topic, { detail: detail })); } catch (error) {}
  }
  function on(event, handler) {
    try {
      Promise.resolve(ipc.listen(event, function (message) { handler(message ? message.payload : undefined); }))
        .catch(function () {});
    } catch (error) {}
  }
  function send(command, args) {
    return new Promise(function (resolve) { resolve(ipc.invoke(command, args === undefined ? {} : args)); });
  }
  function logged(word, promise) {
    return promise.catch(function (error) {
      console.error(PREFIX + word + ' failed:', error);
      throw error;
    });
  }

  // Identity: who the page's token names, on which platform origin.
  function principal() {
    try {
      var token = desktop.getToken();
      if (typeof token !== 'string') return null;
      var part = token.split('.')[1];
      if (!part) return null;
      var base64 = part.replace(/-/g, '+').replace(/_/g, '/');
      while (base64.length % 4) base64 += '=';
      var bytes = atob(base64);
      var text = decodeURIComponent(Array.prototype.map.call(bytes, function (c) {
        return '%' + ('0' + c.charCodeAt(0).toString(16)).slice(-2);
      }).join(''));
      var uid = JSON.parse(text).uid;
      return Number.isSafeInteger(uid) && uid > 0 ? uid : null;
    } catch (error) {
      return null;
    }
  }
  function origin() {
    var base = typeof desktop.apiBase === 'string' ? desktop.apiBase
      : typeof window.__CORVANE_API_BASE__ === 'string' ? window.__CORVANE_API_BASE__ : '';
    return base.replace(/\/+$/, '');
  }
  function personal() {
    var who = principal();
    return origin() + ':' + (who === null ? 'null' : String(who));
  }
  function isPrivate(row) {
    var anchor = isObject(row) ? row.anchor : null;
    if (!isObject(anchor)) return false;
    return anchor.kind === 'agent' || (anchor.kind === 'persona' && anchor.persona === 'my-agent');
  }
  function provenanceVisible(provenance) {
    return isObject(provenance) && provenance.owner === principal() && provenance.origin === origin();
  }
  function visible(row) { return !isPrivate(row) || provenanceVisible(row.agent_provenance); }
  function isSessionRow(value) { return isObject(value) && typeof value.sid === 'string' && 'anchor' in value; }

  // Every session and personal-lane answer must belong to the sign-in the
  // call was made under.
  function call(command, args) {
    if (command.indexOf('agent_session_') !== 0 && command.indexOf('my_agent_lanes_') !== 0) return send(command, args);
    var before = personal();
    return send(command, args).then(function (answer) {
      if (personal() !== before) throw 'Your sign-in changed. Open the conversation again.';
      if (isSessionRow(answer) && !visible(answer)) throw 'This conversation belongs to a different sign-in.';
      return answer;
    });
  }

  var engines = null;
  var sessions = null;
  var policy = null;
  var bindingGeneration = 0;

  // Engine-row fences.
  var labelSnaps = {};     // engine -> {revision, labels: account -> {revision, label}}
  var identitySnaps = {};  // engine -> newest row
  var capacitySnaps = {};  // engine + '/' + account -> capacity
  var electedEpoch = null;
  var catalogRows = {};    // engine -> {revision, row, catalogs: account -> catalog}
  var catalogGeneration = 0;
  var rereadInFlight = false;

  function profilesOf(row) { return Array.isArray(row.profiles) ? row.profiles : null; }
  function accountOf(row, id) {
    var profiles = profilesOf(row) || [];
    for (var i = 0; i < profiles.length; i++) if (isObject(profiles[i]) && profiles[i].id === id) return profiles[i];
    return null;
  }

  function acceptLabels(row) {
    var profiles = profilesOf(row);
    if (!profiles || !isNumber(row.profile_labels_revision)) return;
    var revision = row.profile_labels_revision;
    var snap = labelSnaps[row.id] || (labelSnaps[row.id] = { revision: revision, labels: {} });
    snap.revision = Math.max(snap.revision, revision);
    profiles.forEach(function (account) {
      if (!isObject(account)) return;
      var known = snap.labels[account.id];
      if (!known || revision > known.revision) snap.labels[account.id] = known = { revision: revision, label: account.label };
      account.label = known.label;
    });
    row.profile_labels_revision = snap.revision;
  }

  function rowEpoch(row) {
    var profiles = profilesOf(row);
    for (var i = 0; i < profiles.length; i++) {
      var catalog = isObject(profiles[i]) ? profiles[i].model_catalog : null;
      if (isObject(catalog) && typeof catalog.epoch === 'string') return catalog.epoch;
    }
    return null;
  }

  function reread() {
    if (rereadInFlight) return;
    rereadInFlight = true;
    var generation = catalogGeneration;
    send('agent_engines', {}).then(function (rows) {
      rereadInFlight = false;
      if (generation !== catalogGeneration || !Array.isArray(rows)) return;
      engines = acceptRows(rows, false, generation);
      dispatch('agent-engines', engines);
    }, function () { rereadInFlight = false; });
  }

  function acceptCatalogs(row, fromEvent, generation) {
    var profiles = profilesOf(row);
    if (!profiles || !isNumber(row.model_catalog_revision)) return row;
    var remembered = catalogRows[row.id];
    function strip() {
      profiles.forEach(function (account) {
        if (!isObject(account)) return;
        var kept = remembered ? remembered.catalogs[account.id] : undefined;
        account.model_catalog = kept === undefined ? null : copy(kept);
      });
      return row;
    }
    if (generation !== catalogGeneration) return strip();
    var epoch = rowEpoch(row);
    if (epoch !== null && epoch !== electedEpoch) {
      if (fromEvent) {
        reread();
        return strip();
      }
      electedEpoch = epoch;
      catalogRows = {};
      remembered = undefined;
    }
    if (remembered && row.model_catalog_revision < remembered.revision) return copy(remembered.row);
    var catalogs = remembered ? copy(remembered.catalogs) : {};
    profiles.forEach(function (account) {
      if (!isObject(account)) return;
      var incoming = account.model_catalog;
      var known = catalogs[account.id];
      var incomingRevision = isObject(incoming) && isNumber(incoming.revision) ? incoming.revision : null;
      var knownRevision = isObject(known) && isNumber(known.revision) ? known.revision : null;
      if (known !== undefined && knownRevision !== null && (incomingRevision === null || knownRevision > incomingRevision))
        account.model_catalog = copy(known);
      catalogs[account.id] = copy(account.model_catalog === undefined ? null : account.model_catalog);
    });
    catalogRows[row.id] = { revision: row.model_catalog_revision, row: copy(row), catalogs: catalogs };
    return row;
  }

  function acceptIdentity(row) {
    var profiles = profilesOf(row);
    if (!profiles || !isNumber(row.identity_revision)) return;
    var known = identitySnaps[row.id];
    if (!known || row.identity_revision > known.identity_revision) {
      identitySnaps[row.id] = copy(row);
      return;
    }
    row.identity_revision = known.identity_revision;
    profiles.forEach(function (account) {
      if (!isObject(account)) return;
      var was = accountOf(known, account.id);
      if (!was) return;
      IDENTITY_KEYS.forEach(function (key) {
        if (key in was) account[key] = copy(was[key]);
        else delete account[key];
      });
    });
    var first = profiles[0];
    if (isObject(first)) ROW_IDENTITY_KEYS.forEach(function (key) { row[key] = copy(first[key]); });
  }

  function acceptCapacity(row) {
    var profiles = profilesOf(row);
    if (!profiles) return;
    profiles.forEach(function (account) {
      if (!isObject(account)) return;
      var key = row.id + '/' + account.id;
      var known = capacitySnaps[key];
      var own = account.capacity;
      var ownRevision = isObject(own) && isNumber(own.revision) ? own.revision : null;
      if (ownRevision !== null && (!known || ownRevision > known.revision)) capacitySnaps[key] = copy(own);
      else if (known) account.capacity = copy(known);
    });
  }

  function acceptRow(row, fromEvent, generation) {
    if (!isObject(row)) return row;
    row = copy(row);
    acceptLabels(row);
    row = acceptCatalogs(row, fromEvent, generation);
    acceptIdentity(row);
    acceptCapacity(row);
    return row;
  }
  function acceptRows(rows, fromEvent, generation) {
    return rows.map(function (row) { return acceptRow(row, fromEvent, generation); });
  }

  // A command's row: accepted, and its receipt-free copy put in the mirror.
  function remember(row, generation) {
    var accepted = acceptRow(row, false, generation);
    if (!isObject(accepted) || accepted.id === undefined) return accepted;
    var kept = copy(accepted);
    RECEIPT_KEYS.forEach(function (key) { delete kept[key]; });
    if (!Array.isArray(engines)) engines = [];
    var at = -1;
    for (var i = 0; i < engines.length; i++) if (isObject(engines[i]) && engines[i].id === kept.id) at = i;
    if (at >= 0) engines[at] = kept;
    else engines.push(kept);
    return accepted;
  }

  function engineRead(args, word) {
    var generation = catalogGeneration;
    return logged(word, send('agent_engines', args).then(function (rows) {
      if (!Array.isArray(rows)) return rows;
      engines = acceptRows(rows, false, generation);
      return engines;
    }));
  }

  // Session list bookkeeping.
  var deltas = {};  // sid -> {row, version}
  var deltaVersion = 0;
  var snapshotVersion = 0;
  var readsInFlight = {};
  var readsCount = 0;
  var lastRead = 0;
  var lastAcceptedRead = 0;

  function started(row) { return isObject(row) && isNumber(row.started) ? row.started : 0; }
  function sortSessions(rows) {
    return rows.slice().sort(function (a, b) { return started(b) - started(a); });
  }
  function withoutPrivate() {
    if (Array.isArray(sessions)) sessions = sessions.filter(function (row) { return !isPrivate(row); });
  }

  function listSessions() {
    var number = ++lastRead;
    var deltaAt = deltaVersion;
    var snapshotAt = snapshotVersion;
    readsInFlight[number] = true;
    readsCount++;
    function finish() {
      if (!readsInFlight[number]) return;
      delete readsInFlight[number];
      if (--readsCount === 0) deltas = {};
    }
    return call('agent_session_list', {}).then(function (answer) {
      try {
        if (!Array.isArray(answer)) return answer;
        if (lastAcceptedRead > number) return sessions;
        lastAcceptedRead = number;
        // The older answer cannot know what the snapshot removed.
        if (snapshotVersion !== snapshotAt) return sessions;
        var bySid = {};
        var order = [];
        answer.forEach(function (row) {
          if (!isObject(row) || !visible(row)) return;
          if (!(row.sid in bySid)) order.push(row.sid);
          bySid[row.sid] = row;
        });
        Object.keys(deltas).forEach(function (sid) {
          var delta = deltas[sid];
          if (delta.version <= deltaAt || !visible(delta.row)) return;
          if (delta.row.removed) {
            delete bySid[sid];
          } else {
            if (!(sid in bySid)) order.push(sid);
            bySid[sid] = delta.row;
          }
        });
        sessions = sortSessions(order.filter(function (sid) { return sid in bySid; })
          .map(function (sid) { return bySid[sid]; }));
        return sessions;
      } finally {
        finish();
      }
    }, function (error) {
      finish();
      throw error;
    });
  }

  function applyChanges(payload) {
    if (!Array.isArray(payload)) return;
    var rows = payload.filter(function (row) { return isObject(row) && typeof row.sid === 'string' && visible(row); });
    if (rows.length === 0) return;
    deltaVersion++;
    var mirror = Array.isArray(sessions) ? sessions.slice() : [];
    rows.forEach(function (row) {
      mirror = mirror.filter(function (kept) { return !isObject(kept) || kept.sid !== row.sid; });
      if (!row.removed) mirror.push(row);
      if (readsCount > 0) deltas[row.sid] = { row: row, version: deltaVersion };
    });
    sessions = sortSessions(mirror);
    dispatch('agent-sessions', sessions);
  }

  // Sends: the same message to the same conversation reuses its input id
  // until the native side has taken it.
  var pendingSends = {};  // digest -> {inputId, flight}
  var pendingCount = 0;
  var sendsInFlight = {};  // key -> promise
  var sendGeneration = 0;
  var sendPrincipal = null;
  var lastPersonal = personal();

  function rootOf(sid) {
    var seen = {};
    var current = sid;
    while (!seen[current]) {
      seen[current] = true;
      var row = null;
      (sessions || []).forEach(function (candidate) { if (isObject(candidate) && candidate.sid === current) row = candidate; });
      if (!row || !row.host_handoff || !isObject(row.continued_from) || typeof row.continued_from.sid !== 'string') break;
      current = row.continued_from.sid;
    }
    return current;
  }

  function sha256Hex(text) {
    return crypto.subtle.digest('SHA-256', new TextEncoder().encode(text)).then(function (buffer) {
      return Array.prototype.map.call(new Uint8Array(buffer), function (b) { return ('0' + b.toString(16)).slice(-2); })
        .join('');
    });
  }

  function forgetPending(digest, entry) {
    if (pendingSends[digest] !== entry) return;
    delete pendingSends[digest];
    pendingCount--;
  }

  function safeSend(sid, text, attachments) {
    var safe = typeof crypto === 'object' && crypto !== null && typeof crypto.randomUUID === 'function' &&
      crypto.subtle && typeof crypto.subtle.digest === 'function' && typeof TextEncoder === 'function';
    if (!safe) return Promise.reject('This window cannot identify a safe send. Reopen the session and try again.');
    if (sendPrincipal === null) sendPrincipal = principal();
    var generation = sendGeneration;
    return sha256Hex(JSON.stringify([rootOf(sid), text, attachments])).then(function (digest) {
      if (generation !== sendGeneration) throw 'Sign-in changed before this message was sent.';
      var entry = pendingSends[digest];
      if (!entry) {
        if (pendingCount >= MAX_PENDING_SENDS) throw 'Resolve the pending sends in this window before sending more.';
        entry = pendingSends[digest] = { inputId: crypto.randomUUID(), flight: null };
        pendingCount++;
      }
      if (entry.flight) return entry.flight;
      if (generation !== sendGeneration) throw 'Sign-in changed before this message was sent.';
      entry.flight = call('agent_session_prompt', { sid: sid, text: text, attachments: attachments, inputId: entry.inputId })
        .then(function (answer) {
          forgetPending(digest, entry);
          return answer;
        }, function (error) {
          // Kept: the retry carries the same input id, so a send the native
          // side took before failing is not applied twice.
          entry.flight = null;
          throw error;
        });
      return entry.flight;
    });
  }

  function prompt(sid, text, attachments, inputId) {
    var args = { sid: String(sid), text: String(text), attachments: Array.isArray(attachments) ? copy(attachments) : null };
    var key = JSON.stringify([rootOf(args.sid), args.text, args.attachments, inputId === undefined ? null : inputId]);
    if (sendsInFlight[key]) return sendsInFlight[key];
    var flight = inputId !== undefined && inputId !== null
      ? call('agent_session_prompt', { sid: args.sid, text: args.text, attachments: args.attachments, inputId: inputId })
      : safeSend(args.sid, args.text, args.attachments);
    var promise = logged('prompt', flight);
    sendsInFlight[key] = promise;
    function settle() { if (sendsInFlight[key] === promise) delete sendsInFlight[key]; }
    promise.then(settle, settle);
    return promise;
  }

  function fencedBinding(command, args) {
    var generation = bindingGeneration;
    return send(command, args).then(function (answer) {
      if (generation !== bindingGeneration) throw 'sign-in changed — reload Agents and try again';
      return answer;
    });
  }

  function source() { return { origin: origin(), owner: principal(), ownership_epoch: 0 }; }

  var agents = {
    anchorKinds: ['item', 'new_task', 'discuss', 'persona', 'agent'],
    myAgentPrivacyVersion: 1,
    repoSwapVersion: 1,
    contextRefreshVersion: 1,
    agentFolders: true,
    startRefusals: true,
    sessionPolicy: true,
    startupChoice: true,
    permissionPreferences: true,
    startupState: function () { return send('agent_startup_state'); },
    chooseStartup: function (generation, selected) {
      return send('agent_startup_choose', { generation: generation, selected: selected });
    },
    getAgentPolicy: function () { return policy; },
    engines: function (force) { return engineRead({ force: force === true }, 'engines'); },
    installAdapter: function (engine) {
      var generation = catalogGeneration;
      return logged('install', send('agent_engine_install', { engine: String(engine) }).then(function (row) {
        return remember(row, generation);
      }));
    },
    updateEngine: function (engine) {
      var generation = catalogGeneration;
      return logged('update', send('agent_engine_update', { engine: engine }).then(function (answer) {
        if (isObject(answer) && isObject(answer.row)) answer.row = remember(answer.row, generation);
        return answer;
      }));
    },
    startSession: function (spec) { return logged('start', call('agent_session_start', { spec: spec })); },
    refuseStart: function (report) {
      var r = isObject(report) ? report : {};
      return logged('refuse start', send('agent_start_refused', {
        group: Number(r.group),
        agent: Number(r.agent),
        ownershipEpoch: r.ownership_epoch === undefined || r.ownership_epoch === null ? 0 : Number(r.ownership_epoch),
        reason: String(r.reason)
      }));
    },
    prompt: prompt,
    cancel: function (sid) { return logged('cancel', call('agent_session_cancel', { sid: sid })); },
    answerPermission: function (sid, requestId, optionId) {
      return logged('permission', call('agent_session_permission',
        { sid: String(sid), requestId: String(requestId), optionId: String(optionId) }));
    },
    setOption: function (sid, configId, value) {
      return logged('set option', call('agent_session_set_option', { sid: sid, configId: configId, value: value }));
    },
    list: function () { return logged('list', listSessions()); },
    history: function (sid, afterSeq) {
      return logged('history', call('agent_session_history', { sid: sid, afterSeq: isNumber(afterSeq) ? afterSeq : 0 }));
    },
    close: function (sid) { return logged('close', call('agent_session_close', { sid: sid })); },
    continueSession: function (sid, profile, options) {
      return logged('continue', call('agent_session_continue', {
        sid: sid,
        profile: textOrNull(profile),
        allowPaidUsage: isObject(options) && options.allowPaidUsage === true
      }));
    },
    addFolder: function (sid, path) { return logged('add folder', call('agent_session_add_folder', { sid: sid, path: path })); },
    pickFiles: function (kind) { return logged('pick', send('agent_pick_files', { kind: kind })); },
    repos: function (group) {
      return logged('repos', send('agent_repos', { group: group === undefined || group === null ? null : Number(group) }));
    },
    pickRepo: function (key, op, change) {
      var args = { key: key, op: textOrNull(op) };
      if (op === 'swap') {
        var c = isObject(change) ? change : {};
        args.repository = textOrNull(c.repository);
        args.from = textOrNull(c.from);
      }
      return logged('pick repo', send('agent_repo_pick', args));
    },
    setRepo: function (key, path, op) {
      return logged('set repo', send('agent_repo_set', { key: key, path: path, op: textOrNull(op) }));
    },
    pin: function (sid, on) { return logged('pin', call('agent_session_pin', { sid: sid, pinned: on !== false })); },
    archive: function (sid, on) {
      return logged('archive', call('agent_session_archive', { sid: sid, archived: on !== false }));
    },
    skillsCheck: function (cwd, engine, names) {
      return logged('skills check', send('agent_skills_check', {
        cwd: String(cwd), engine: String(engine), names: Array.isArray(names) ? names.map(String) : []
      }));
    },
    skillsInstall: function (cwd, engine) {
      return logged('skills install', send('agent_skills_install', { cwd: cwd, engine: engine }));
    },
    openWindow: function (groupId, sid, opts) {
      return logged('open session window', send('open_session_window',
        { group: Number(groupId), sid: String(sid), replace: !!(isObject(opts) && opts.replace) }));
    },
    reveal: function (sid) { return logged('reveal', call('agent_session_reveal', { sid: sid })); },
    acceptInvocation: function (id) {
      return logged('accept invocation', send('agent_invocation_accept', { id: Number(id) }));
    },
    declineInvocation: function (id) {
      return logged('decline invocation', send('agent_invocation_decline', { id: Number(id) }));
    },
    shareResult: function (sid, kind) {
      return logged('share result', call('agent_session_share_result', { sid: sid, kind: kind }));
    },
    getEngines: function () { return engines; },
    getSessions: function () { return sessions; }
  };

  function addPrimedMembers() {
    agents.checkEngineVersions = function (engine) { return send('agent_engine_versions', { engine: engine }); };
    agents.refreshCapacity = function (options) {
      var o = isObject(options) ? options : {};
      var engine = textOrNull(o.engine);
      var profile = textOrNull(o.profile);
      if ((engine === null) !== (profile === null)) return Promise.reject('capacity refresh requires both engine and profile');
      return engineRead({ usageOnly: true, force: o.force === true, engine: engine, profile: profile }, 'refresh capacity');
    };
    ['modelCatalogVersion', 'personalJobsVersion', 'continueUsageVersion', 'providerModelTypesVersion',
     'agentBindingPatchVersion', 'capacityModelsVersion', 'agentTypeFollowVersion', 'agentWorkspaceFoldersVersion',
     'agentSetupVersion'].forEach(function (name) { agents[name] = 1; });
    agents.providerSetupVersion = 2;
    agents.agentBindingsVersion = 2;
    agents.resourceProtection = true;
    agents.getPersonalLanes = function () { return call('my_agent_lanes_get', { source: source() }); };
    agents.setPersonalLanes = function (config, expected) {
      return call('my_agent_lanes_set', { source: source(), config: config, expected: expected });
    };
    agents.rename = function (sid, label) {
      return logged('rename', call('agent_session_rename', { sid: sid, label: textOrNull(label) }));
    };
    agents.engineLogin = function (engine, profile, mode, options) {
      var o = isObject(options) ? options : {};
      return logged('engine login', send('agent_engine_login', {
        engine: engine,
        profile: profile === undefined || profile === null || profile === 'default' ? null : String(profile),
        mode: textOrNull(mode),
        email: typeof o.email === 'string' ? o.email : null,
        reauthenticate: o.reauthenticate === true
      }));
    };
    agents.setProfile = function (engine, op, id, label) {
      var generation = catalogGeneration;
      return logged('profile set', send('agent_profile_set',
        { engine: engine, op: op, id: textOrNull(id), label: textOrNull(label) }).then(function (answer) {
        var accepted = remember(answer, generation);
        if (isObject(accepted) && isObject(answer)) {
          if ('isolated_profile' in answer) accepted.isolated_profile = answer.isolated_profile;
          if ('created_profile' in answer) accepted.created_profile = answer.created_profile;
        }
        return accepted;
      }));
    };
    agents.setupProvider = function (provider, label, apiKey) {
      var generation = catalogGeneration;
      return send('agent_provider_setup', { provider: provider, label: label, apiKey: String(apiKey) })
        .then(function (answer) {
          if (isObject(answer) && isObject(answer.row)) answer.row = remember(answer.row, generation);
          return answer;
        });
    };
    agents.resources = function () { return logged('resources', send('agent_resources')); };
    agents.setResourceMode = function (mode) {
      return logged('set resource mode', send('agent_resources_set_mode', { mode: mode }));
    };
    agents.getAgentBindings = function (group) { return fencedBinding('agent_binding_list', { group: Number(group) }); };
    agents.setAgentBinding = function (group, agent, engine, profile, fallbacks, ownershipEpoch, capacityModels) {
      if (fallbacks !== undefined && !Array.isArray(fallbacks))
        return Promise.reject('Backups must be a list; omit them to keep the saved backups.');
      var args = {
        group: Number(group),
        agent: Number(agent),
        engine: String(engine),
        profile: String(profile),
        ownershipEpoch: ownershipEpoch === undefined || ownershipEpoch === null ? null : Number(ownershipEpoch)
      };
      if (fallbacks !== undefined) args.fallbacks = fallbacks;
      if (capacityModels !== undefined) args.capacityModels = capacityModels;
      return fencedBinding('agent_binding_set', args);
    };
  }

  function onSignInChange() {
    bindingGeneration++;
    var nowPersonal = personal();
    var nowPrincipal = principal();
    if (nowPersonal !== lastPersonal && Array.isArray(sessions)) {
      deltas = {};
      snapshotVersion++;
      withoutPrivate();
      dispatch('agent-sessions', sessions);
    }
    lastPersonal = nowPersonal;
    if (nowPrincipal === null || nowPrincipal !== sendPrincipal) {
      sendGeneration++;
      pendingSends = {};
      pendingCount = 0;
      sendsInFlight = {};
      withoutPrivate();
      dispatch('agent-sessions', sessions);
    }
    sendPrincipal = nowPrincipal;
    catalogGeneration++;
    electedEpoch = null;
    catalogRows = {};
    if (Array.isArray(engines)) {
      engines.forEach(function (row) {
        if (!isObject(row) || !isNumber(row.model_catalog_revision) || !Array.isArray(row.profiles)) return;
        row.profiles.forEach(function (account) { if (isObject(account)) account.model_catalog = null; });
      });
    }
    dispatch('agent-engines', engines);
    dispatch('agent-bindings', null);
  }

  function listen() {
    on('auth:changed', onSignInChange);
    on('agent:bindings', function (payload) {
      dispatch('agent-bindings', isObject(payload) ? { group: payload.group, agent: payload.agent } : null);
    });
    on('agent:engines', function (payload) {
      if (!Array.isArray(payload)) return;
      engines = acceptRows(payload, true, catalogGeneration);
      dispatch('agent-engines', engines);
    });
    on('agent:sessions', function (payload) {
      if (!Array.isArray(payload)) return;
      snapshotVersion++;
      deltas = {};
      sessions = sortSessions(payload.filter(function (row) { return isObject(row) && visible(row); }));
      dispatch('agent-sessions', sessions);
    });
    on('agent:session-changes', applyChanges);
    on('agent:update', function (line) {
      if (isObject(line) && (line.private_to_owner || line.agent_provenance) && !provenanceVisible(line.agent_provenance))
        return;
      dispatch('agent-update', line);
    });
    on('agent:wake', function (payload) { dispatch('agent-wake', payload === undefined ? null : payload); });
    on('agent:policy', function (payload) {
      var empty = payload === undefined || payload === null || payload === '' ||
        (isObject(payload) && Object.keys(payload).length === 0);
      if (!empty) policy = payload;
      dispatch('agent-policy', policy);
    });
  }

  // The prime: a document without the agent grant is refused here and
  // never subscribes to broadcasts that can carry machine-local names.
  var primeGeneration = catalogGeneration;
  agents.ready = send('agent_engines', {}).then(function (rows) {
    addPrimedMembers();
    listen();
    if (Array.isArray(rows)) engines = acceptRows(rows, false, primeGeneration);
    dispatch('agent-engines', engines);
    return listSessions().then(function (list) {
      if (Array.isArray(list)) dispatch('agent-sessions', sessions);
    }, function () {}).then(function () { return true; });
  }, function () { return false; });

  desktop.agents = agents;
})();
