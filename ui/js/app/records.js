  // DNS records editor of an owned, registered name: the records read from the chain, deleted
  // and added locally, checked per type, and published whole with one name update.

  var recordTypes = [
    ['NS', [{ key: 'ns', ph: 'ns1.example.' }]],
    ['A', [{ key: 'address', ph: '1.2.3.4' }]],
    ['AAAA', [{ key: 'address', ph: '2001:db8::1' }]],
    ['CNAME', [{ key: 'target', ph: 'example.' }]],
    ['TXT', [{ key: 'txt', ph: 'v=spf1 ...' }]],
    ['MX', [{ key: 'preference', num: true, size: 'sm', ph: '10' }, { key: 'exchange', ph: 'mail.example.' }]],
    ['GLUE4', [{ key: 'ns', ph: 'ns1.example.' }, { key: 'address', ph: '1.2.3.4' }]],
    ['GLUE6', [{ key: 'ns', ph: 'ns1.example.' }, { key: 'address', ph: '2001:db8::1' }]],
    ['SYNTH4', [{ key: 'address', ph: '1.2.3.4' }]],
    ['SYNTH6', [{ key: 'address', ph: '2001:db8::1' }]],
    ['DS', [
      { key: 'keyTag', num: true, size: 'sm', ph: '12345' },
      { key: 'algorithm', num: true, size: 'sm', choices: [['8', '8'], ['13', '13'], ['14', '14'], ['15', '15'], ['16', '16']] },
      { key: 'digestType', num: true, size: 'sm', choices: [['2', '2'], ['4', '4'], ['1', '1']] },
      { key: 'digest', ph: 'abc123...' }
    ]],
    ['TLSA', [
      { key: 'port', num: true, size: 'sm', ph: '443' },
      { key: 'protocol', num: true, size: 'sm', choices: [['6', 'TCP'], ['17', 'UDP'], ['132', 'SCTP']] },
      { key: 'rest', tlsa: true, ph: '3 1 1 abc123...' }
    ]],
    ['CAA', [
      { key: 'flags', num: true, size: 'sm', choices: [['0', '0'], ['128', '128']] },
      { key: 'tag', size: 'md', choices: [['issue', 'issue'], ['issuewild', 'issuewild'], ['iodef', 'iodef']] },
      { key: 'value', ph: 'ca.example.net' }
    ]],
    ['WALLET', [{ key: 'address', ph: 'zb1q...' }]]
  ];

  function recordFields(type) {
    for (var i = 0; i < recordTypes.length; i++) if (recordTypes[i][0] === type) return recordTypes[i][1];
    return [];
  }

  function isValidHostname(v) {
    var s = String(v === undefined || v === null ? '' : v);
    if (s.slice(-1) === '.') s = s.slice(0, -1);
    if (!s) return false;
    return s.split('.').every(function (l) {
      return l.length >= 1 && l.length <= 63 && /^[A-Za-z0-9_-]+$/.test(l) && l[0] !== '-' && l[l.length - 1] !== '-';
    });
  }

  function isValidIPv4(v) {
    var m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(String(v === undefined || v === null ? '' : v));
    return !!m && [m[1], m[2], m[3], m[4]].every(function (g) { return Number(g) <= 255; });
  }

  function isValidIPv6(v) {
    var s = String(v === undefined || v === null ? '' : v);
    return /^[0-9A-Fa-f:]+$/.test(s) && (s.match(/:/g) || []).length >= 2;
  }

  function isValidHex(v) {
    return /^[0-9A-Fa-f]+$/.test(String(v === undefined || v === null ? '' : v));
  }

  function isValidAddress(v) {
    return /^zb1q[a-z0-9]{38,}$/.test(String(v === undefined || v === null ? '' : v));
  }

  // The first failing check of a record, or null when it may be added.
  function validateRecord(r) {
    switch (r.type) {
      case 'WALLET':
        if (!r.address) return 'Address is required';
        if (!isValidAddress(r.address)) return 'Invalid address (expected zb1q...)';
        return null;
      case 'NS':
        return isValidHostname(r.ns) ? null : 'Invalid nameserver hostname';
      case 'A': case 'SYNTH4':
        return isValidIPv4(r.address) ? null : 'Invalid IPv4 address';
      case 'AAAA': case 'SYNTH6':
        return isValidIPv6(r.address) ? null : 'Invalid IPv6 address';
      case 'GLUE4':
        if (!isValidHostname(r.ns)) return 'Invalid nameserver hostname';
        return isValidIPv4(r.address) ? null : 'Invalid IPv4 address';
      case 'GLUE6':
        if (!isValidHostname(r.ns)) return 'Invalid nameserver hostname';
        return isValidIPv6(r.address) ? null : 'Invalid IPv6 address';
      case 'CNAME':
        return isValidHostname(r.target) ? null : 'Invalid target hostname';
      case 'MX':
        return isValidHostname(r.exchange) ? null : 'Invalid mail server hostname';
      case 'TXT':
        return Array.isArray(r.txt) && r.txt.length && r.txt[0] ? null : 'Text value is required';
      case 'DS':
        return r.digest && isValidHex(r.digest) ? null : 'Digest must be valid hex';
      case 'TLSA':
        return r.certificate && isValidHex(r.certificate) ? null : 'Certificate must be valid hex';
      case 'CAA':
        return r.value ? null : 'Value is required';
      default:
        return null;
    }
  }

  var PROTOCOL_NAMES = { 6: 'TCP', 17: 'UDP', 132: 'SCTP' };

  function fieldText(v) { return v === undefined || v === null ? '' : String(v); }

  // A record's value as markup-safe text.
  function formatRecordValue(r) {
    var f = fieldText;
    var v;
    switch (r && r.type) {
      case 'NS': v = f(r.ns); break;
      case 'A': case 'AAAA': case 'SYNTH4': case 'SYNTH6': v = f(r.address); break;
      case 'CNAME': v = f(r.target); break;
      case 'TXT': v = Array.isArray(r.txt) ? r.txt.map(f).join(' ') : ''; break;
      case 'MX': v = f(r.preference) + ' ' + f(r.exchange); break;
      case 'GLUE4': case 'GLUE6': v = f(r.ns) + ' ' + f(r.address); break;
      case 'DS': v = [f(r.keyTag), f(r.algorithm), f(r.digestType), f(r.digest)].join(' '); break;
      case 'TLSA':
        v = ':' + f(r.port) + '/' + (Object.prototype.hasOwnProperty.call(PROTOCOL_NAMES, r.protocol) ? PROTOCOL_NAMES[r.protocol] : f(r.protocol)) +
          ' ' + f(r.usage) + ' ' + f(r.selector) + ' ' + f(r.matchingType) + ' ' + f(r.certificate);
        break;
      case 'CAA': v = f(r.flags) + ' ' + f(r.tag) + ' ' + f(r.value); break;
      case 'WALLET': v = f(r.address); break;
      case 'SUB': v = f(r.name) + ' (' + (Array.isArray(r.records) ? r.records.length : 0) + ' records)'; break;
      default:
        try { v = JSON.stringify(r); } catch (e) { v = ''; }
    }
    return esc(v);
  }

  function leadingInt(text) {
    var m = /^[+-]?\d+/.exec(String(text));
    return m ? parseInt(m[0], 10) : 0;
  }

  // The record the form describes, or null when every field is empty.
  function collectRecord(type, values) {
    var rec = { type: type };
    var any = false;
    recordFields(type).forEach(function (fd) {
      var raw = String(values[fd.key] === undefined ? '' : values[fd.key]).trim();
      if (raw || fd.choices) any = true;
      if (fd.tlsa) {
        var parts = raw ? raw.split(/\s+/) : [];
        rec.usage = parts.length > 0 ? leadingInt(parts[0]) : 0;
        rec.selector = parts.length > 1 ? leadingInt(parts[1]) : 0;
        rec.matchingType = parts.length > 2 ? leadingInt(parts[2]) : 0;
        rec.certificate = parts.slice(3).join('');
      } else if (fd.num) {
        rec[fd.key] = leadingInt(raw);
      } else if (fd.key === 'txt') {
        rec.txt = [raw];
      } else {
        rec[fd.key] = raw;
      }
    });
    return any ? rec : null;
  }

  // The working list of the editor shown, and whether it holds the chain's records.
  var ndRecords = [];
  var ndRecordsLoaded = false;
  var ndRecordsName = null;
  // Edits made in the editor shown, and how many of them a save has published: while some
  // are unsaved, a refresh of the name page leaves the editor as it is.
  var ndEdits = 0;
  var ndEditsSaved = 0;
  function recordsEdited() { ndEdits++; }

  // Records this page published that the chain may not have yet, per wallet and
  // name: the editor shows them, marked as waiting, in place of the chain's older
  // records until the chain has them or their update is no longer pending.
  var publishedRecords = new Map();

  function publishedKey(name) { return activeWallet + '\n' + name; }

  function rememberPublishedRecords(name, txid, records) {
    if (activeWallet) publishedRecords.set(publishedKey(name), { txid: txid, records: JSON.stringify(records) });
  }

  // The published records still waiting for the chain, or null.
  function waitingRecords(name, chainRecords) {
    if (!activeWallet) return null;
    var pub = publishedRecords.get(publishedKey(name));
    if (!pub) return null;
    var entry = getPendingNameActions().get(name);
    if (entry && entry.action === 'Update' && entry.txid === pub.txid && JSON.stringify(chainRecords) !== pub.records) {
      return JSON.parse(pub.records);
    }
    publishedRecords.delete(publishedKey(name));
    return null;
  }

  var INPUT_ATTRS = ' autocomplete="off" autocorrect="off" autocapitalize="off" spellcheck="false"';

  function renderRecordFields(type) {
    var box = $('nd-rec-fields');
    box.innerHTML = recordFields(type).map(function (fd) {
      var cls = 'nd-field' + (fd.size === 'sm' ? ' nd-field-sm' : fd.size === 'md' ? ' nd-field-md' : '');
      if (fd.choices) {
        return '<div class="' + cls + '"><select data-key="' + esc(fd.key) + '"' + (fd.num ? ' inputmode="numeric"' : '') + '>' +
          fd.choices.map(function (c) { return '<option value="' + esc(c[0]) + '">' + esc(c[1]) + '</option>'; }).join('') +
          '</select></div>';
      }
      return '<div class="' + cls + '"><input type="text" data-key="' + esc(fd.key) + '" placeholder="' + esc(fd.ph) + '"' +
        (fd.num ? ' inputmode="numeric"' : '') + INPUT_ATTRS + '></div>';
    }).join('');
    // Enter in a value field adds the record, as the form's Add does.
    box.querySelectorAll('input').forEach(function (x) {
      x.addEventListener('keydown', function (e) {
        if (e.key !== 'Enter' || e.repeat) return;
        e.preventDefault();
        $('btn-nd-add-record').click();
      });
    });
  }

  function buildRecordsEditor(name, info, isCurrent) {
    if (ndRecordsName === name && ndEdits !== ndEditsSaved && $('nd-records-list')) return;
    ndRecords = [];
    ndRecordsLoaded = false;
    ndRecordsName = name;
    ndEdits = 0;
    ndEditsSaved = 0;
    var hadSubdomainAuctions = !!info.auctionSubdomains;
    $('nd-records').innerHTML = '<div class="section-card zb-list nd-records-card"><div class="section-label">DNS Records</div>' +
      '<div id="nd-records-waiting" class="nd-note hidden"><span class="badge badge-purple">PENDING</span>' +
      esc(' Published records, waiting for confirmation.') + '</div>' +
      '<div id="nd-records-list"><div class="modal-loading">Loading records...</div></div>' +
      '<div id="nd-record-form" class="nd-record-form hidden">' +
      '<div id="nd-record-form-top" class="nd-record-form-top">' +
      '<input id="nd-rec-sub" class="input-narrow" type="text" placeholder="(root)"' + INPUT_ATTRS + '>' +
      '<select id="nd-rec-type" aria-label="Record type">' + recordTypes.map(function (t) { return '<option value="' + t[0] + '">' + t[0] + '</option>'; }).join('') + '</select>' +
      '<div id="nd-rec-fields" class="nd-rec-fields"></div></div>' +
      '<div class="nd-record-form-row">' +
      '<span id="nd-auction-subdomains-label" class="nd-switch-label">Subdomain auctions</span>' +
      '<label class="switch">' +
      '<input id="nd-auction-subdomains" type="checkbox" aria-labelledby="nd-auction-subdomains-label">' +
      '<span class="slider"></span></label>' +
      '<button id="btn-nd-add-record" class="btn nd-add-btn" type="button">Add</button></div></div>' +
      '<div id="nd-rec-error" class="error-msg hidden"></div>' +
      '<div class="btn-row nd-save-row hidden" id="nd-save-row"><button id="btn-nd-save-records" class="btn primary" type="button">Save Records</button></div>' +
      '<div id="nd-records-status"></div></div>';
    $('nd-auction-subdomains').checked = hadSubdomainAuctions;
    renderRecordFields('NS');
    $('nd-rec-type').addEventListener('change', function () { renderRecordFields($('nd-rec-type').value); });
    $('nd-auction-subdomains').addEventListener('change', recordsEdited);

    $('btn-nd-add-record').addEventListener('click', function () {
      var err = $('nd-rec-error');
      err.classList.add('hidden');
      err.textContent = '';
      var type = $('nd-rec-type').value;
      var values = {};
      $('nd-rec-fields').querySelectorAll('[data-key]').forEach(function (x) { values[x.getAttribute('data-key')] = x.value; });
      var rec = collectRecord(type, values);
      if (!rec) return;
      var problem = validateRecord(rec);
      if (!problem) {
        var sub = $('nd-rec-sub').value.trim();
        if (sub && !/^[A-Za-z0-9_-]{1,63}$/.test(sub)) problem = 'Invalid subdomain name';
        else if (sub) {
          var lower = sub.toLowerCase();
          var group = ndRecords.filter(function (r) {
            return r && r.type === 'SUB' && typeof r.name === 'string' && r.name.toLowerCase() === lower && Array.isArray(r.records);
          })[0];
          if (group) group.records.push(rec);
          else ndRecords.push({ type: 'SUB', name: sub, records: [rec] });
        } else {
          ndRecords.push(rec);
        }
      }
      if (problem) {
        err.textContent = problem;
        err.classList.remove('hidden');
        return;
      }
      recordsEdited();
      $('nd-rec-fields').querySelectorAll('input').forEach(function (x) { x.value = ''; });
      renderRecordsList(name);
    });

    $('btn-nd-save-records').addEventListener('click', function () { saveRecords(name, hadSubdomainAuctions); });

    rpc('getnameresource', [name]).then(function (r) {
      if (!isCurrent() || ndRecordsName !== name) return;
      if (hasError(r)) {
        // An editor that has not read the chain's records must not offer to replace them.
        $('nd-records-list').innerHTML = '<div class="error-msg">' + esc('Could not load the records: ' + friendlyError(r.error)) + '</div>';
        return;
      }
      ndRecords = r.result && typeof r.result === 'object' && Array.isArray(r.result.records) ? r.result.records.slice() : [];
      var waiting = waitingRecords(name, ndRecords);
      if (waiting) {
        ndRecords = waiting;
        $('nd-records-waiting').classList.remove('hidden');
      }
      ndRecordsLoaded = true;
      $('nd-record-form').classList.remove('hidden');
      $('nd-save-row').classList.remove('hidden');
      renderRecordsList(name);
    }).catch(function (e) {
      if (!isCurrent() || ndRecordsName !== name) return;
      $('nd-records-list').innerHTML = '<div class="error-msg">' + esc('Could not load the records: ' + friendlyError(String(e))) + '</div>';
    });
  }
  pageHooks.buildRecordsEditor = buildRecordsEditor;

  function recordRow(r, delClass, idx, subIdx) {
    return '<tr><td class="record-type">' + esc(r && r.type) + '</td><td class="record-value">' + formatRecordValue(r || {}) +
      '</td><td class="record-del"><button type="button" class="' + delClass + '" data-idx="' + idx + '"' +
      (subIdx !== undefined ? ' data-sub="' + subIdx + '"' : '') + ' title="Delete">\u00d7</button></td></tr>';
  }

  function renderRecordsList(name) {
    var list = $('nd-records-list');
    if (!list) return;
    if (!ndRecords.length) {
      list.innerHTML = '<div class="empty-state dim">No records</div>';
      return;
    }
    var html = '';
    var root = [];
    ndRecords.forEach(function (r, i) { if (!(r && r.type === 'SUB')) root.push(recordRow(r, 'record-delete', i)); });
    if (root.length) {
      html += '<div class="nd-zone-group"><div class="nd-zone-label">' + esc(name) + '</div>' +
        '<table class="names-table nd-records-table"><tbody>' + root.join('') + '</tbody></table></div>';
    }
    ndRecords.forEach(function (r, i) {
      if (!(r && r.type === 'SUB')) return;
      var inner = Array.isArray(r.records) ? r.records : [];
      html += '<div class="nd-zone-group"><div class="nd-zone-label">' + esc(fieldText(r.name) + '.' + name) +
        ' <button type="button" class="record-delete" data-idx="' + i + '" title="Delete">\u00d7</button></div>' +
        '<table class="names-table nd-records-table"><tbody>' +
        inner.map(function (x, j) { return recordRow(x, 'record-delete-sub', j, i); }).join('') + '</tbody></table></div>';
    });
    list.innerHTML = html;
    list.querySelectorAll('.record-delete').forEach(function (b) {
      b.addEventListener('click', function () {
        ndRecords.splice(Number(b.getAttribute('data-idx')), 1);
        recordsEdited();
        renderRecordsList(name);
      });
    });
    list.querySelectorAll('.record-delete-sub').forEach(function (b) {
      b.addEventListener('click', function () {
        var s = ndRecords[Number(b.getAttribute('data-sub'))];
        if (!s || !Array.isArray(s.records)) return;
        s.records.splice(Number(b.getAttribute('data-idx')), 1);
        if (!s.records.length) ndRecords.splice(ndRecords.indexOf(s), 1);
        recordsEdited();
        renderRecordsList(name);
      });
    });
  }

  // What is published is the list and the switch as they stood when the first question
  // opened (runAction): the page is not rebuilt under the questions, and edits made while
  // they are open or while the update is on its way go into the next save.
  function saveRecords(name, hadSubdomainAuctions) {
    if (!ndRecordsLoaded || ndRecordsName !== name) return;
    var on = $('nd-auction-subdomains').checked;
    var questions = [];
    if (on && !hadSubdomainAuctions) {
      questions.push(['Enable subdomain auctions for "' + name + '"?\n\n' +
        'This allows others to register subdomains of your name. This cannot be undone.']);
    }
    // After the question about subdomains, this one is the second of a pair.
    questions.push(['Update DNS records for "' + name + '"?', { deliberate: on && !hadSubdomainAuctions }]);
    var status = $('nd-records-status');
    var editsTaken = ndEdits;
    return runAction({
      view: 'name', questions: questions, status: status, loading: 'Updating records...',
      take: function () { return { records: ndRecords, auctionSubdomains: on }; },
      send: function (what) {
        return walletSend('sendupdate', [name, { records: what.records }, { auctionSubdomains: what.auctionSubdomains }]);
      },
      done: function (result, shown, what) {
        if (shown) setStatus(status, '', '');
        var txid = txidOf(result) || '';
        actionToast('Records updated', result);
        // Only a transaction the chain can confirm is remembered; a multisig round has none yet.
        if (txid && !(result && result.multisig)) {
          setPendingNameAction(name, 'Update', txid);
          rememberPublishedRecords(name, txid, what.records);
        }
        if (ndRecordsName === name) ndEditsSaved = Math.max(ndEditsSaved, editsTaken);
        refreshNamePage(name);
      }
    });
  }
