// Shared script of every dashboard page: request helper, utilities and the page functions of the
// overview, NFS, storage, databases, vector and scientific APIs pages. Every value taken from an
// answer is escaped with escapeHtml before it goes into markup; row buttons carry their ids in
// data-* attributes and are handled by one listener, never by ids pasted into script text.
'use strict';

const API_BASE = window.COMPONENT_API_BASE || '';
const REFRESH_INTERVAL_MS = 30000;
const TOAST_LIFETIME_MS = 3000;
const DEFAULT_EMBEDDING_URL = 'http://127.0.0.1:11434';

let clusterResources = null;
let customProviderCount = 0;
// Last loaded documents, so that a save keeps what its form does not show.
let lastNfsConfig = null;
let lastVectorConfig = null;

// ---- Utilities ----------------------------------------------------------------------------

// Numbers the loads of each kind: a loader asks `startLoad(kind)` before its requests and shows
// their answers only while it is still the latest of its kind. A periodic refresh sent before an
// action can answer after the reload that follows the action; without this its older answer
// would put back what the action had changed (a source just added gone again until the next
// refresh).
const latestLoads = new Map();
function startLoad(kind) {
    const load = (latestLoads.get(kind) || 0) + 1;
    latestLoads.set(kind, load);
    return () => latestLoads.get(kind) === load;
}

async function api(method, path, body = null) {
    const options = { method: method, headers: { 'Content-Type': 'application/json' } };
    if (body) options.body = JSON.stringify(body);
    const res = await fetch(API_BASE + '/api/v1' + path, options);
    return res.json();
}

// Sends a request to `url` (a full path: the pages with their own API path use it too) and reads
// the answer without throwing. `body` goes as JSON (a string as it is). The outcome: `ok` for a
// success status whose document holds no "error", `data` the parsed document (null when the
// answer is not JSON) and, for a failure, `reason`: the daemon's own "error" text, else the
// status, or the message of a request that never got an answer.
async function requestAnswer(method, url, body) {
    const options = { method: method };
    if (body !== undefined) {
        options.headers = { 'Content-Type': 'application/json' };
        options.body = typeof body === 'string' ? body : JSON.stringify(body);
    }
    let res;
    try {
        res = await fetch(url, options);
    } catch (e) {
        return { ok: false, status: 0, data: null, reason: e.message };
    }
    let data = null;
    try { data = await res.json(); } catch (e) { data = null; }
    const said = data && typeof data === 'object' && typeof data.error === 'string' ? data.error : '';
    const ok = res.ok && !said;
    const reason = ok ? '' : said || ('HTTP ' + res.status + (res.statusText ? ' ' + res.statusText : ''));
    return { ok: ok, status: res.status, data: data, reason: reason };
}

// Toasts stack downward, each new one below those still shown, in a band the page keeps free:
// on a wide screen at the foot of the sidebar's column (the sidebar ends above it), on a narrow
// one across the top (while a toast is shown the page scrolls in its own box below the band). So
// a toast covers no control. A toast that says something did not happen (danger, warning) stays
// until it is dismissed; a success fades by itself.
const TOAST_STAYS = new Set(['danger', 'warning']);
// Toasts shown at once at most: a new one past it takes the place of the oldest that fades by
// itself. Errors are never taken away: past the limit they stack in the band, which scrolls
// (the newest in view).
const TOAST_LIMIT = 4;
// The narrow layout of the style sheet, where the band runs across the top.
const NARROW_SCREEN = '(max-width: 768px)';

function toastStack() {
    let stack = document.getElementById('toast-stack');
    if (!stack) {
        stack = document.createElement('div');
        stack.id = 'toast-stack';
        stack.className = 'toast-stack';
        stack.setAttribute('role', 'status');
        stack.setAttribute('aria-live', 'polite');
        document.body.appendChild(stack);
        new ResizeObserver(keepToastBandFree).observe(stack);
        window.addEventListener('resize', keepToastBandFree);
    }
    return stack;
}

// Tells the style sheet the band's height (--toast-space) and lower edge (--toast-bottom), both
// 0 while no toast is shown; the layout keeps that room free. On a narrow screen the page's
// content moves into its own scrolling box below the band while a toast is shown (the window
// would scroll it under the band) and back after, each time at the place it was scrolled to.
// On a wide screen the band takes the room below the sidebar's last entry (--sidebar-room), so
// the sidebar keeps its height; only a band taller than that room ends the sidebar above it.
// A dialog keeps its size unless it lies over the band's column.
function keepToastBandFree() {
    const stack = document.getElementById('toast-stack');
    const shown = !!stack && stack.children.length > 0;
    const root = document.documentElement.style;
    root.setProperty('--sidebar-room', sidebarRoom() + 'px');
    root.setProperty('--toast-space', (shown ? stack.offsetHeight : 0) + 'px');
    root.setProperty('--toast-bottom', (shown ? Math.ceil(stack.getBoundingClientRect().bottom) : 0) + 'px');
    keepDialogsClearOfToasts(shown ? stack.getBoundingClientRect() : null);
    const main = document.querySelector('.main-content');
    const boxed = shown && !!main && window.matchMedia(NARROW_SCREEN).matches;
    if (boxed === document.body.classList.contains('toasts-shown')) return;
    if (boxed) {
        const scrolled = window.scrollY;
        document.body.classList.add('toasts-shown');
        main.scrollTop = scrolled;
    } else {
        const scrolled = main ? main.scrollTop : 0;
        document.body.classList.remove('toasts-shown');
        window.scrollTo(0, scrolled);
    }
}

// The window's height below the sidebar's last entry (0 when the entries fill it).
function sidebarRoom() {
    const sidebar = document.querySelector('.sidebar');
    const last = sidebar && sidebar.lastElementChild;
    if (!last) return 0;
    const below = parseFloat(getComputedStyle(sidebar).paddingBottom) || 0;
    return Math.max(0, Math.floor(window.innerHeight - (last.offsetTop + last.offsetHeight + below)));
}

// Marks each shown dialog that lies over the band (`band`: its box, null while no toast is
// shown): only those end above it (class beside-toasts); the others keep their whole height.
function keepDialogsClearOfToasts(band) {
    document.querySelectorAll('.modal').forEach(modal => {
        const content = modal.querySelector('.modal-content') || modal.firstElementChild;
        let over = false;
        if (band && content && isShown(modal)) {
            const box = content.getBoundingClientRect();
            over = box.left < band.right && box.right > band.left;
        }
        modal.classList.toggle('beside-toasts', over);
    });
}

function removeToast(toast) {
    toast.remove();
    keepToastBandFree();
}

function showToast(message, type = 'success') {
    const stack = toastStack();
    const toast = document.createElement('div');
    toast.className = 'alert alert-' + type;
    // The message is the toast's whole text: the close button's sign comes from the style sheet.
    const text = document.createElement('span');
    text.className = 'toast-text';
    text.textContent = message;
    const close = document.createElement('button');
    close.type = 'button';
    close.className = 'toast-close';
    close.setAttribute('aria-label', 'Dismiss');
    close.addEventListener('click', () => removeToast(toast));
    toast.append(text, close);
    const stays = TOAST_STAYS.has(type);
    if (stays) toast.dataset.stays = '1';
    stack.appendChild(toast);
    // The new toast always shows; past the limit the oldest that would fade anyway goes, never
    // an error that is there until it is closed.
    while (stack.children.length > TOAST_LIMIT) {
        const fading = Array.from(stack.children).find(t => t !== toast && !t.dataset.stays);
        if (!fading) break;
        fading.remove();
    }
    // At once, not a frame later: the page moves out of the band before anything reads it.
    keepToastBandFree();
    // The band as sized now scrolls to the newest toast.
    stack.scrollTop = stack.scrollHeight;
    if (!stays) setTimeout(() => removeToast(toast), TOAST_LIFETIME_MS);
}

function openModal(id) { document.getElementById(id).classList.add('show'); }
// A closed dialog starts afresh next time: its fields return to the page's own values, so an
// "Add" dialog never offers the last entry again.
function closeModal(id) {
    const modal = document.getElementById(id);
    modal.classList.remove('show');
    resetDialogFields(modal);
}

function resetDialogFields(modal) {
    modal.querySelectorAll('input, textarea, select').forEach(el => {
        if (el.type === 'hidden' || el.type === 'file') return;
        if (el.tagName === 'SELECT') {
            const before = el.value;
            const chosen = Array.from(el.options).find(o => o.defaultSelected && !o.disabled) ||
                Array.from(el.options).find(o => !o.disabled);
            if (chosen) el.value = chosen.value;
            if (el.value !== before) el.dispatchEvent(new Event('change'));
        } else if (el.type === 'checkbox' || el.type === 'radio') {
            el.checked = el.defaultChecked;
        } else {
            el.value = el.defaultValue;
        }
    });
}

// The dialog on top: one shown by the class "show" or by its own display style.
function shownDialogs() {
    return Array.from(document.querySelectorAll('.modal')).filter(isShown);
}

function dismissDialog(modal) {
    if (modal.classList.contains('show')) closeModal(modal.id);
    else if (typeof hideModal === 'function') hideModal(modal.id);
    else modal.style.display = 'none';
}

// Every dialog is announced as a modal dialog named by its heading. Focus moves into a dialog as
// it opens (its first field, else its first button) and back to the control that opened it as it
// closes, however the page shows and hides it (a class, or its own display style).
function prepareDialog(modal) {
    modal.setAttribute('role', 'dialog');
    modal.setAttribute('aria-modal', 'true');
    const title = modal.querySelector('.modal-header h3, h3');
    if (title) {
        if (!title.id) title.id = modal.id + '-title';
        modal.setAttribute('aria-labelledby', title.id);
    }
    modal.querySelectorAll('.modal-close, .btn-close').forEach(b => { if (!b.hasAttribute('aria-label')) b.setAttribute('aria-label', 'Close'); });
    let open = isShown(modal);
    let opener = null;
    new MutationObserver(() => {
        const now = isShown(modal);
        if (now === open) return;
        open = now;
        // A dialog that opens over the band ends above it; one that closes drops its mark.
        keepToastBandFree();
        if (now) {
            const active = document.activeElement;
            opener = active && active !== document.body && !modal.contains(active) ? active : null;
            focusInto(modal);
        } else {
            const active = document.activeElement;
            if (opener && opener.isConnected && (!active || active === document.body || modal.contains(active))) opener.focus();
            opener = null;
        }
    }).observe(modal, { attributes: true, attributeFilter: ['class', 'style'] });
}

function isShown(el) { return getComputedStyle(el).display !== 'none'; }

function focusInto(modal) {
    const visible = el => !el.disabled && el.type !== 'hidden' && el.getClientRects().length > 0;
    const fields = Array.from(modal.querySelectorAll('input, select, textarea')).filter(el => visible(el) && !el.readOnly);
    const target = fields[0] || Array.from(modal.querySelectorAll('button, [href]')).find(visible);
    if (target) target.focus();
}

// Escape or a click on the dimmed backdrop (not a drag that ends there) closes the dialog.
document.addEventListener('keydown', event => {
    if (event.key !== 'Escape') return;
    const open = shownDialogs();
    if (open.length) dismissDialog(open[open.length - 1]);
});
let backdropPressed = null;
document.addEventListener('mousedown', event => {
    backdropPressed = event.target.classList && event.target.classList.contains('modal') ? event.target : null;
});
document.addEventListener('click', event => {
    if (event.target === backdropPressed && shownDialogs().includes(event.target)) dismissDialog(event.target);
    backdropPressed = null;
});

// Every field gets an accessible name: a label beside it is tied to it, a switch is named by
// its text, and a field with no label at all is named by its placeholder.
function tieLabels(root) {
    root.querySelectorAll('label').forEach(label => {
        if (label.htmlFor || label.querySelector('input, select, textarea')) return;
        let next = label.nextElementSibling;
        while (next && !next.matches('input, select, textarea') && !next.querySelector('input, select, textarea') &&
               next.tagName !== 'LABEL') {
            next = next.nextElementSibling;
        }
        if (!next || next.tagName === 'LABEL') return;
        const field = next.matches('input, select, textarea') ? next : next.querySelector('input, select, textarea');
        if (field.id && !field.labels.length) label.htmlFor = field.id;
    });
    root.querySelectorAll('.switch-container').forEach(container => {
        const input = container.querySelector('.switch input');
        const text = Array.from(container.children).find(c => c.tagName === 'SPAN');
        if (input && text && !input.hasAttribute('aria-label')) input.setAttribute('aria-label', text.textContent.trim());
    });
    root.querySelectorAll('input, select, textarea').forEach(el => {
        if (el.type === 'hidden' || el.labels.length || el.hasAttribute('aria-label')) return;
        const name = el.getAttribute('placeholder') || el.getAttribute('title');
        if (name) el.setAttribute('aria-label', name);
    });
}

function switchTab(tabId) {
    document.querySelectorAll('.tab').forEach(t => t.classList.remove('active'));
    document.querySelectorAll('.tab-content').forEach(c => { c.style.display = 'none'; });
    document.querySelectorAll('.tab').forEach(t => { if (t.dataset.tab === tabId) t.classList.add('active'); });
    const content = document.getElementById(tabId);
    if (content) content.style.display = 'block';
}

function formatBytes(bytes) {
    if (!bytes) return '0 B';
    const units = ['B', 'KB', 'MB', 'GB', 'TB'];
    const i = Math.min(Math.floor(Math.log(bytes) / Math.log(1024)), units.length - 1);
    return parseFloat((bytes / Math.pow(1024, i)).toFixed(2)) + ' ' + units[i];
}

// The one escape used for every inserted value: text and attribute values alike.
function escapeHtml(text) {
    return String(text === undefined || text === null ? '' : text)
        .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
        .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

// A link target taken from an answer: only http and https addresses, anything else is "#".
function safeUrl(url) {
    return (typeof url === 'string' && /^https?:\/\//i.test(url.trim())) ? url.trim() : '#';
}

function copyResults() {
    const el = document.getElementById('results-json');
    if (!el) return;
    navigator.clipboard.writeText(el.textContent).then(() => showToast('Copied to clipboard'));
}

function byId(id) { return document.getElementById(id); }
function value(id) { const el = byId(id); return el ? el.value : ''; }
function intValue(id, fallback) { const n = parseInt(value(id), 10); return isNaN(n) ? fallback : n; }
function setText(id, text) { const el = byId(id); if (el) el.textContent = text; }
function reportError(res) { if (res && res.error) { showToast(res.error, 'danger'); return true; } return false; }
// Sends a save to the daemon's route `path` and says how it went: `savedText` as a success, a
// refusal with its reason as an error (the daemon's own text, or the status of a proxy that
// answered without one). True when the daemon took it.
async function saveAndReport(method, path, body, savedText) {
    const answer = await requestAnswer(method, API_BASE + '/api/v1' + path, body);
    if (answer.ok) showToast(savedText);
    else showToast(answer.reason, 'danger');
    return answer.ok;
}
function button(label, cls, action, id) {
    return '<button class="btn ' + cls + '" data-action="' + action + '" data-id="' +
        escapeHtml(id) + '">' + label + '</button>';
}
function emptyRow(columns, text) {
    return '<tr><td colspan="' + columns + '" style="text-align: center; color: var(--text-secondary);">' +
        escapeHtml(text) + '</td></tr>';
}
// True while the operator is typing into a form inside `container`: a refresh must not overwrite it.
function isEditing(container) {
    const active = document.activeElement;
    return !!(container && active && container.contains(active) &&
        ['INPUT', 'SELECT', 'TEXTAREA'].includes(active.tagName));
}

// ---- NFS settings ---------------------------------------------------------------------------

const NFS_DEFAULT_BUFFER = 1048576;

// The select offers the "NIV_" forms; the configuration may hold either form.
function nfsLevelOption(level) {
    const text = String(level || 'EVENT');
    return text.startsWith('NIV_') ? text : 'NIV_' + text;
}

// Shows the daemon's NFS configuration; false when it did not answer with one (a later load
// that answered shows its own).
async function loadNFSConfig() {
    const current = startLoad('nfs-config');
    const cfg = await tryApi('GET', '/nfs/config');
    if (!current()) return true;
    if (!cfg || typeof cfg !== 'object' || !('enabled' in cfg)) return false;
    lastNfsConfig = cfg;
    renderNFSConfig(cfg);
    return true;
}

function renderNFSConfig(cfg) {
    const g = cfg.global || {};
    byId('nfs-enabled').checked = !!cfg.enabled;
    byId('nfs-port').value = g.nfs_port || 2049;
    byId('nfs-workers').value = g.num_workers || 16;
    byId('nfs-domain').value = g.domain_name || 'localdomain';
    byId('nfs-log-level').value = nfsLevelOption(g.log_level);
    byId('nfs-lease-lifetime').value = g.lease_lifetime || 90;
    byId('nfs-grace-period').value = g.grace_period || 90;
    byId('nfs-recv-buffer').value = (g.recv_hiwat || NFS_DEFAULT_BUFFER) / 1024;
    byId('nfs-send-buffer').value = (g.send_hiwat || NFS_DEFAULT_BUFFER) / 1024;
    if (Array.isArray(cfg.exports)) renderExports(cfg.exports);
    if (Array.isArray(cfg.remote_mounts)) renderRemoteMounts(cfg.remote_mounts);
}

// The endpoint's own state beside the switch: the switch only stores the configuration, the
// endpoint runs when the daemon was started with --nfs.
async function loadNFSStatus() {
    const el = byId('nfs-endpoint-status');
    const current = startLoad('nfs-status');
    const status = await api('GET', '/nfs/status');
    if (!current()) return;
    if (!el || !status || typeof status !== 'object' || status.error) return;
    const [text, type] = status.running ? ['Running', 'success'] : (status.enabled ? ['Stopped', 'danger'] : ['Not running', 'warning']);
    el.innerHTML = 'NFS endpoint: <span class="badge badge-' + type + '">' + escapeHtml(text) + '</span>';
}

async function saveNFSConfig() {
    // The route replaces the whole configuration: send the loaded one with the form merged in.
    const cfg = lastNfsConfig ? JSON.parse(JSON.stringify(lastNfsConfig)) : {};
    const level = value('nfs-log-level');
    cfg.enabled = byId('nfs-enabled').checked;
    cfg.global = Object.assign({}, cfg.global || {}, {
        nfs_port: intValue('nfs-port', 2049),
        num_workers: intValue('nfs-workers', 16),
        domain_name: value('nfs-domain'),
        // Stored in the configuration's own form, without the select's prefix.
        log_level: level ? level.replace(/^NIV_/, '') : 'EVENT',
        lease_lifetime: intValue('nfs-lease-lifetime', 90),
        grace_period: intValue('nfs-grace-period', 90),
        recv_hiwat: intValue('nfs-recv-buffer', 1024) * 1024,
        send_hiwat: intValue('nfs-send-buffer', 1024) * 1024,
    });
    if (await saveAndReport('PUT', '/nfs/config', cfg, 'NFS configuration saved')) lastNfsConfig = cfg;
    // Saved or refused, the switch and every field show what the daemon holds now: a refused
    // save must not leave the switch showing a state the daemon never took. Should the read
    // fail, what the daemon last held as far as the page knows is shown.
    if (!(await loadNFSConfig()) && lastNfsConfig) renderNFSConfig(lastNfsConfig);
    loadNFSStatus();
}

// Network addresses and host names up to this length stay on one line ("10.0.0.0/8" never
// becomes "10.0.0.0/" and "8"); a longer text wraps like any long name.
const ADDRESS_MAX_CHARS = 64;

function networkAddress(text) {
    const shown = escapeHtml(text);
    return String(text).length <= ADDRESS_MAX_CHARS ? '<span class="net-address">' + shown + '</span>' : shown;
}

function renderExports(exports) {
    const tbody = byId('exports-table');
    if (!tbody) return;
    if (!exports.length) {
        tbody.innerHTML = emptyRow(6, 'No exports configured. Click "Add Export" to create one.');
        return;
    }
    tbody.innerHTML = exports.map(e => {
        const clients = (Array.isArray(e.clients) ? e.clients : []).map(c => c && c.clients).filter(Boolean);
        const protocols = [e.nfs_v3 ? 'v3' : '', e.nfs_v4 ? 'v4' : ''].filter(Boolean).join(' ');
        return '<tr><td>' + escapeHtml(e.export_id) + '</td><td>' + escapeHtml(e.path) + '</td><td>' +
            escapeHtml(e.pseudo_path) + '</td><td>' + (clients.length ? clients.map(networkAddress).join(', ') : '*') +
            '</td><td><span class="badge ' + (e.nfs_v4 ? 'badge-success' : 'badge-warning') + '">' +
            escapeHtml(protocols) + '</span></td><td class="actions">' +
            button('Delete', 'btn-danger', 'delete-export', e.export_id) + '</td></tr>';
    }).join('');
}

function renderRemoteMounts(mounts) {
    const tbody = byId('mounts-table');
    if (!tbody) return;
    if (!mounts.length) {
        tbody.innerHTML = emptyRow(6, 'No remote mounts configured.');
        return;
    }
    tbody.innerHTML = mounts.map(m => '<tr><td>' + escapeHtml(m.name || m.id) + '</td><td>' +
        networkAddress(m.remote_host + ':' + m.remote_port) + '</td><td>' + escapeHtml(m.remote_path) +
        '</td><td>' + escapeHtml(m.local_mount_point) + '</td><td>' +
        (m.read_only ? '<span class="badge badge-warning">RO</span>' : '<span class="badge badge-success">RW</span>') +
        '</td><td class="actions">' + button('Delete', 'btn-danger', 'delete-mount', m.id) + '</td></tr>').join('');
}

async function addExport() {
    const res = await api('POST', '/nfs/exports', {
        export_id: intValue('exp-id', 0),
        path: value('exp-path'),
        pseudo_path: value('exp-pseudo'),
        nfs_v3: byId('exp-v3').checked,
        nfs_v4: byId('exp-v4').checked,
        clients: [{ clients: value('exp-clients') || '*', access_type: value('exp-access'),
                    root_squash: byId('exp-root-squash').checked }],
    });
    if (reportError(res)) return;
    showToast('Export added');
    closeModal('add-export-modal');
    loadNFSConfig();
}

async function deleteExport(exportId) {
    if (!confirm('Delete export ' + exportId + '?')) return;
    const res = await api('DELETE', '/nfs/exports/' + encodeURIComponent(exportId));
    if (reportError(res)) return;
    showToast('Export deleted');
    loadNFSConfig();
}

async function addRemoteMount() {
    const res = await api('POST', '/nfs/mounts', {
        id: value('mount-id'),
        name: value('mount-name'),
        remote_host: value('mount-host'),
        remote_port: intValue('mount-port', 2049),
        remote_path: value('mount-remote-path') || '/',
        local_mount_point: value('mount-local-path'),
        read_only: byId('mount-readonly').checked,
        auto_mount: byId('mount-auto').checked,
        rsize: intValue('mount-rsize', 1024) * 1024,
        wsize: intValue('mount-wsize', 1024) * 1024,
    });
    if (reportError(res)) return;
    showToast('Remote mount added');
    closeModal('add-mount-modal');
    loadNFSConfig();
}

async function deleteMount(mountId) {
    if (!confirm('Delete mount ' + mountId + '?')) return;
    const res = await api('DELETE', '/nfs/mounts/' + encodeURIComponent(mountId));
    if (reportError(res)) return;
    showToast('Mount removed');
    loadNFSConfig();
}

async function generateGaneshaConfig() {
    const res = await api('GET', '/nfs/ganesha-conf');
    if (!res || typeof res.config !== 'string') return;
    byId('ganesha-config-preview').textContent = res.config;
    openModal('ganesha-config-modal');
}

async function applyGaneshaConfig() {
    const res = await api('POST', '/nfs/apply');
    if (reportError(res)) return;
    showToast('Configuration applied and NFS-Ganesha reloaded');
}

// ---- Data sources -------------------------------------------------------------------------

async function loadDataSources() {
    const current = startLoad('sources');
    const sources = await api('GET', '/data/sources');
    if (current()) renderDataSources(sources);
}

function renderDataSources(sources) {
    const tbody = byId('sources-table');
    if (!tbody || !Array.isArray(sources)) return;
    if (!sources.length) { tbody.innerHTML = emptyRow(6, 'No data sources configured.'); return; }
    tbody.innerHTML = sources.map(s => '<tr><td>' + escapeHtml(s.id) + '</td><td>' + escapeHtml(s.name || s.id) +
        '</td><td><span class="badge ' + (s.status === 'connected' ? 'badge-success' : 'badge-danger') + '">' +
        escapeHtml(s.status || 'unknown') + '</span></td><td class="figure">' + escapeHtml((s.pool_in_use || 0) + ' / ' + (s.pool_size || 0)) +
        '</td><td class="figure">' + escapeHtml(s.queries_executed || 0) + '</td><td class="actions">' +
        button('Test', 'btn-secondary', 'test-source', s.id) + button('Delete', 'btn-danger', 'delete-source', s.id) +
        '</td></tr>').join('');
}

async function testSource(sourceId) {
    const res = await api('POST', '/data/sources/' + encodeURIComponent(sourceId) + '/test');
    if (reportError(res)) return;
    if (res && (res.status === 'failed' || res.success === false)) { showToast('Source ' + sourceId + ' failed the test', 'danger'); return; }
    showToast('Source ' + sourceId + ' is working');
    loadDataSources();
}

async function deleteSource(sourceId) {
    if (!confirm('Delete source ' + sourceId + '?')) return;
    const res = await api('DELETE', '/data/sources/' + encodeURIComponent(sourceId));
    if (reportError(res)) return;
    showToast('Source deleted');
    loadDataSources();
}

async function addSource() {
    const type = value('src-type');
    const source = { id: value('src-id').trim(), name: value('src-name').trim() || value('src-id').trim(), type: type };
    if (type === 'sqlite') {
        source.path = value('src-path');
    } else {
        source.host = value('src-host');
        source.port = intValue('src-port', 0);
        source.database = value('src-database');
        source.username = value('src-username');
        source.password = value('src-password');
    }
    const res = await api('POST', '/data/sources', source);
    if (reportError(res)) return;
    showToast('Source added');
    closeModal('add-source-modal');
    loadDataSources();
}

// Which connectors this daemon was built with: the badges and the type choices follow it.
async function loadConnectors() {
    const info = await api('GET', '/info');
    if (!info || !Array.isArray(info.available_connectors)) return;
    const available = new Set(info.available_connectors);
    // DB2 is offered when either of its two drivers is there.
    const has = type => available.has(type) || (type === 'db2' && (available.has('db2_odbc') || available.has('db2_cli')));
    document.querySelectorAll('#connectors-list [data-connector]').forEach(badge => {
        const ok = has(badge.dataset.connector);
        badge.className = 'badge ' + (ok ? 'badge-success' : 'badge-warning');
    });
    document.querySelectorAll('#src-type option').forEach(option => {
        option.disabled = !has(option.value);
        option.textContent = option.dataset.label + (option.disabled ? ' (not available)' : '');
    });
    const select = byId('src-type');
    if (select && select.selectedOptions[0] && select.selectedOptions[0].disabled) {
        const first = Array.from(select.options).find(o => !o.disabled);
        if (first) { select.value = first.value; updateSourceFields(); }
    }
}

function updateSourceFields() {
    const sqlite = value('src-type') === 'sqlite';
    byId('src-file-fields').style.display = sqlite ? '' : 'none';
    byId('src-server-fields').style.display = sqlite ? 'none' : '';
}

// ---- Storage figures ----------------------------------------------------------------------

// The figures come from the tenant routes: the tenant list and each tenant's usage.
async function loadStorageMetrics() {
    const current = startLoad('storage');
    const tenants = await api('GET', '/tenants');
    if (!Array.isArray(tenants) || !current()) return;
    const usages = await Promise.all(tenants.map(t =>
        api('GET', '/tenants/' + encodeURIComponent(t.id) + '/usage').catch(() => null)));
    if (!current()) return;
    const rows = tenants.map((t, i) => ({ tenant: t, usage: usages[i] && !usages[i].error ? usages[i] : {} }));
    loadSwarmCount(tenants);
    updateStorageStats({
        storage_used_bytes: rows.reduce((sum, r) => sum + (r.usage.storage_used_bytes || 0), 0),
        tenant_count: tenants.length,
        file_count: rows.reduce((sum, r) => sum + (r.usage.file_count || 0), 0),
    });
    renderTenants(rows);
}

// The stored swarm results of every tenant, as the swarm routes list them.
async function loadSwarmCount(tenants) {
    if (!byId('swarm-count')) return;
    const current = startLoad('swarms');
    const lists = await Promise.all(tenants.map(t =>
        api('GET', '/swarms/' + encodeURIComponent(t.id)).catch(() => null)));
    if (!current() || lists.some(l => !Array.isArray(l))) return;
    setText('swarm-count', lists.reduce((sum, l) => sum + l.length, 0));
}

function updateStorageStats(metrics) {
    setText('storage-used', formatBytes(metrics.storage_used_bytes || 0));
    setText('tenant-count', metrics.tenant_count || 0);
    if ('file_count' in metrics) setText('file-count', metrics.file_count || 0);
}

function renderTenants(rows) {
    const tbody = byId('tenants-table');
    if (!tbody) return;
    if (!rows.length) { tbody.innerHTML = emptyRow(6, 'No tenants.'); return; }
    tbody.innerHTML = rows.map(r => '<tr><td>' + escapeHtml(r.tenant.id) + '</td><td>' +
        escapeHtml(r.tenant.name || r.tenant.id) + '</td><td class="figure">' + escapeHtml(formatBytes(r.usage.storage_used_bytes || 0)) +
        '</td><td class="figure">' + escapeHtml(formatBytes(r.tenant.storage_quota_bytes || 0)) + '</td><td class="figure">' +
        escapeHtml(r.usage.file_count || 0) + '</td><td></td></tr>').join('');
}

async function addTenant() {
    const id = value('tenant-id').trim();
    const quotaGb = parseFloat(value('tenant-quota'));
    const tenant = { id: id, name: value('tenant-name').trim() || id, description: value('tenant-description') };
    // Any quota typed is sent, 0 included; an empty field leaves the daemon's default.
    if (!isNaN(quotaGb)) tenant.storage_quota_bytes = Math.round(quotaGb * 1024 * 1024 * 1024);
    const res = await api('POST', '/tenants', tenant);
    if (reportError(res)) return;
    showToast('Tenant created');
    closeModal('add-tenant-modal');
    loadStorageMetrics();
}

// ---- Overview: query figures and service status ---------------------------------------------

// The answer of a status route, or null when it did not come (network failure, not JSON).
async function tryApi(method, path) {
    try { return await api(method, path); } catch (e) { return null; }
}

function setStatusRow(rowId, badgeText, badgeType, details) {
    const row = byId(rowId);
    if (!row) return;
    row.querySelector('.status-badge').innerHTML =
        '<span class="badge badge-' + badgeType + '">' + escapeHtml(badgeText) + '</span>';
    // Without details of its own a row shows the page's first ones (its link); plain details
    // follow the daemon.
    const cell = row.querySelector('.status-details');
    if (!('initial' in cell.dataset)) cell.dataset.initial = cell.innerHTML;
    if (details !== undefined) cell.textContent = details;
    else cell.innerHTML = cell.dataset.initial;
}

function countText(n, one, many) { return n + ' ' + (n === 1 ? one : many); }

// Every row follows what the daemon reports; a route that answers an error shows it.
async function loadOverviewStatus() {
    const [metrics, health, tenants, nfs, vector, science] = await Promise.all([
        tryApi('GET', '/metrics'), tryApi('GET', '/health'), tryApi('GET', '/tenants'),
        tryApi('GET', '/nfs/status'), vectorConfigAndHealth(), tryApi('GET', '/science/connectors')]);
    if (metrics && !metrics.error) {
        const sources = Array.isArray(metrics.sources) ? metrics.sources : [];
        setText('total-queries', metrics.total_queries || 0);
        setText('active-connections', sources.reduce((sum, s) => sum + (s.pool_in_use || 0), 0));
    }
    if (Array.isArray(tenants)) setStatusRow('status-storage', 'Running', 'success', 'Filesystem backend');
    else if (tenants && tenants.error) setStatusRow('status-storage', 'Disabled', 'warning', tenants.error);
    if (nfs && !nfs.error) {
        if (nfs.running) setStatusRow('status-nfs', 'Running', 'success');
        else if (nfs.enabled) setStatusRow('status-nfs', 'Stopped', 'danger');
        else setStatusRow('status-nfs', 'Disabled', 'warning');
    } else if (nfs) {
        setStatusRow('status-nfs', 'Unavailable', 'danger');
    }
    if (health && typeof health.total_sources === 'number') {
        const total = health.total_sources;
        const healthy = typeof health.healthy_sources === 'number' ? health.healthy_sources : total;
        const details = countText(total, 'source', 'sources') + ' configured' +
            (healthy < total ? ', ' + healthy + ' healthy' : '');
        setStatusRow('status-sources', healthy < total ? 'Degraded' : 'Running', healthy < total ? 'warning' : 'success', details);
    }
    const vectorNow = vectorState(vector.cfg, vector.health);
    if (vectorNow && vectorNow.off) setStatusRow('status-vector', 'Disabled', 'warning');
    else if (vectorNow) setStatusRow('status-vector', vectorNow.text, vectorNow.type, vectorNow.detail);
    else if (vector.health && vector.health.error) setStatusRow('status-vector', 'Disabled', 'warning');
    if (Array.isArray(science)) setStatusRow('status-science', 'Available', 'success');
    else if (science && science.error) setStatusRow('status-science', 'Unavailable', 'danger');
}

// ---- Vector storage -----------------------------------------------------------------------

// The vector routes other than the configuration answer 503 while vector storage is off: the
// pages do not ask them when the configuration says it is off.
function vectorIsOff(cfg) { return !!cfg && typeof cfg === 'object' && cfg.enabled === false; }

// The configuration and, while vector storage is on, its health answer.
async function vectorConfigAndHealth() {
    const cfg = await tryApi('GET', '/vector/config');
    return { cfg: cfg, health: vectorIsOff(cfg) ? null : await tryApi('GET', '/vector/health') };
}

// Set once the operator changes the configuration form, cleared by a save or a fresh page: the
// periodic refresh never writes over changes not yet saved, wherever the focus went.
let vectorFormEdited = false;

function markVectorFormEdited(event) {
    if (event.target.closest && event.target.closest('#vector-config-card') && event.target.id !== 'vector-enabled') {
        vectorFormEdited = true;
    }
}
document.addEventListener('input', markVectorFormEdited);
document.addEventListener('change', markVectorFormEdited);

// Reads the configuration and fills the form with it, unless the operator is changing the form
// (`afterSave`: a save just ended, so the form shows what the daemon holds whatever was typed).
async function loadVectorConfig(afterSave = false) {
    const cfg = await tryApi('GET', '/vector/config');
    if (cfg && typeof cfg === 'object' && 'enabled' in cfg) lastVectorConfig = cfg;
    if (lastVectorConfig && (afterSave || (!vectorFormEdited && !isEditing(byId('vector-config-card'))))) {
        renderVectorConfig(lastVectorConfig);
    }
    loadClusterResources();
    await loadVectorFigures();
}

// The form's fields, each with the setting it shows and how it reads the form.
const VECTOR_FIELDS = [
    { id: 'embedding-model', setting: 'embedding.model', read: () => value('embedding-model') },
    { id: 'embedding-url', setting: 'embedding.url', read: () => value('embedding-url') },
    { id: 'embedding-dimension', setting: 'embedding.dimension', read: () => intValue('embedding-dimension', 768) },
    // One setting together: a refused overlap puts the default size in force too.
    { id: 'chunk-size', setting: 'chunk_size', read: () => intValue('chunk-size', 500), group: 'chunking' },
    { id: 'chunk-overlap', setting: 'chunk_overlap', read: () => intValue('chunk-overlap', 50), group: 'chunking' },
    { id: 'semantic-chunking', setting: 'semantic_chunking', read: () => byId('semantic-chunking').checked },
];
// What each field showed when the form was last filled: a field the operator left as it was
// sends the stored setting back, so a refused one stays as stored rather than being replaced
// by the value that stands in for it.
let renderedVectorFields = {};

function setSettingIn(doc, setting, v) {
    const keys = setting.split('.');
    let at = doc;
    for (const key of keys.slice(0, -1)) {
        if (!at[key] || typeof at[key] !== 'object') at[key] = {};
        at = at[key];
    }
    at[keys[keys.length - 1]] = v;
}
function refusedVectorSettings(cfg) {
    return cfg && Array.isArray(cfg.refused_settings) ? cfg.refused_settings : [];
}

// Fills the form with the values in force (where a stored setting is refused, the one that
// stands in for it) and shows each refused setting beside its field: the stored value and why.
function renderVectorConfig(cfg) {
    const shown = cfg.in_force && typeof cfg.in_force === 'object' ? cfg.in_force : cfg;
    const e = shown.embedding && typeof shown.embedding === 'object' ? shown.embedding : {};
    byId('vector-enabled').checked = !!cfg.enabled;
    byId('embedding-model').value = e.model || 'nomic-embed-text';
    byId('embedding-url').value = e.url || DEFAULT_EMBEDDING_URL;
    byId('embedding-dimension').value = e.dimension || 768;
    byId('chunk-size').value = shown.chunk_size || 500;
    byId('chunk-overlap').value = shown.chunk_overlap || 50;
    byId('semantic-chunking').checked = shown.semantic_chunking !== false;
    renderedVectorFields = {};
    for (const field of VECTOR_FIELDS) renderedVectorFields[field.id] = field.read();
    for (const old of document.querySelectorAll('#vector-config-card .refused-setting')) old.remove();
    const refused = refusedVectorSettings(cfg);
    const list = byId('vector-refused');
    list.hidden = refused.length === 0;
    list.innerHTML = refused.length === 0 ? '' :
        '<strong>Stored settings refused</strong> (the value in force stands in until a save replaces them):<ul>' +
        refused.map(r => '<li><code>' + escapeHtml(r.field) + '</code>: stored <code>' + escapeHtml(r.value) +
            '</code> refused: ' + escapeHtml(r.reason) + '; in force: <code>' +
            escapeHtml(r.in_force !== undefined ? r.in_force : 'none (never contacted)') + '</code></li>').join('') + '</ul>';
    for (const r of refused) {
        const field = VECTOR_FIELDS.find(f => f.setting === r.field);
        const input = field && byId(field.id);
        if (!input) continue;
        const note = document.createElement('div');
        note.className = 'help-text refused-setting';
        note.textContent = 'Stored ' + r.value + ' refused: ' + r.reason +
            (r.in_force !== undefined ? '. In force: ' + r.in_force : '. Not used');
        input.closest('.form-group').appendChild(note);
    }
}

// What vector storage's state is, from its configuration and health answer: running only while
// its embedding server answers too (without it ingest and search fail), named by its URL as the
// configuration route shows it (credentials masked). Null when the health answer says nothing.
function vectorState(cfg, health) {
    if (vectorIsOff(cfg)) return { text: 'Stopped', type: 'warning', off: true };
    if (!health || typeof health !== 'object' || health.error) return null;
    // A running service answers "healthy", or "degraded" while its embedding server is out of reach.
    const running = health.running === true || health.status === 'healthy' || health.status === 'degraded';
    if (!running) return { text: 'Stopped', type: 'warning' };
    if (health.embedding_available === false) {
        const url = cfg && cfg.embedding && cfg.embedding.url ? ' ' + cfg.embedding.url : '';
        return { text: 'Embedding server unreachable', type: 'danger',
                 detail: 'The embedding server' + url + ' cannot be reached: ingest and search fail until it answers.' };
    }
    return { text: 'Running', type: 'success' };
}

function showVectorStatus(state) {
    if (!state) return;
    byId('vector-status').innerHTML = '<span class="badge badge-' + state.type + '">' + escapeHtml(state.text) + '</span>' +
        (state.detail ? '<div class="help-text status-detail">' + escapeHtml(state.detail) + '</div>' : '');
}

const VECTOR_FIGURES = ['total-documents', 'total-embeddings', 'total-searches'];
const VECTOR_OFF_TEXT = 'Vector storage is off. Enable it to see its namespaces.';

// The status badge and the three figures; with vector storage off the badge, and no figures
// (those of before it was switched off no longer hold, and a load still on its way is dropped).
async function loadVectorFigures() {
    const current = startLoad('vector-figures');
    if (vectorIsOff(lastVectorConfig)) {
        showVectorStatus(vectorState(lastVectorConfig, null));
        VECTOR_FIGURES.forEach(id => setText(id, '-'));
        return;
    }
    const health = await tryApi('GET', '/vector/health');
    if (!current()) return;
    showVectorStatus(vectorState(lastVectorConfig, health) || { text: 'Stopped', type: 'warning' });
    const m = await tryApi('GET', '/vector/metrics');
    if (!current() || !m || m.error) return;
    setText('total-documents', m.total_documents || 0);
    setText('total-embeddings', m.total_embeddings || 0);
    setText('total-searches', m.total_searches || 0);
}

// The namespace table's tenant choice offers every tenant of the daemon ("default" when the
// storage service cannot list them).
async function loadNamespaceTenants() {
    const select = byId('namespace-tenant');
    const tenants = await api('GET', '/tenants');
    if (!select || !Array.isArray(tenants)) return;
    const current = select.value || 'default';
    const ids = tenants.map(t => String(t.id));
    if (!ids.includes('default')) ids.unshift('default');
    select.innerHTML = ids.map(id => optionHtml(id, id, id === current)).join('');
}

// Only the latest list asked fills the table: a list that comes late (the page's first one,
// while the operator already chose another tenant) must not show one tenant's namespaces under
// another's name.
async function loadNamespaces() {
    const current = startLoad('namespaces');
    if (vectorIsOff(lastVectorConfig)) {
        const tbody = byId('namespaces-table');
        if (tbody) tbody.innerHTML = emptyRow(6, VECTOR_OFF_TEXT);
        return;
    }
    const tenant = value('namespace-tenant') || 'default';
    const res = await api('GET', '/vector/namespaces/' + encodeURIComponent(tenant));
    if (!current()) return;
    if (res && !Array.isArray(res)) return;
    renderNamespaces(res || []);
}

function renderNamespaces(namespaces) {
    const tbody = byId('namespaces-table');
    if (!tbody) return;
    if (!namespaces.length) { tbody.innerHTML = emptyRow(6, 'No namespaces found.'); return; }
    tbody.innerHTML = namespaces.map(ns => '<tr><td>' + escapeHtml(ns.id) + '</td><td>' + escapeHtml(ns.name || ns.id) +
        '</td><td class="figure">' + escapeHtml(ns.document_count || 0) + '</td><td class="figure">' + escapeHtml(ns.total_chunks || 0) + '</td><td class="figure">' +
        escapeHtml(ns.embedding_dim || 0) + '</td><td class="actions">' + button('View', 'btn-secondary', 'view-namespace', ns.id) +
        button('Delete', 'btn-danger', 'delete-namespace', ns.id) + '</td></tr>').join('');
}

// Points the search card at the namespace, ready for a query.
function viewNamespace(nsId) {
    byId('search-tenant').value = value('namespace-tenant') || 'default';
    byId('search-namespace').value = nsId;
    const query = byId('search-query');
    query.scrollIntoView({ block: 'center' });
    query.focus();
}

async function createNamespace() {
    const tenant = value('ns-tenant-id') || 'default';
    const res = await api('POST', '/vector/namespaces/' + encodeURIComponent(tenant), {
        id: value('ns-id'), name: value('ns-name'), description: value('ns-description'),
    });
    if (reportError(res)) return;
    showToast('Namespace created');
    closeModal('add-namespace-modal');
    loadNamespaces();
    loadVectorFigures();
}

async function deleteNamespace(nsId) {
    if (!confirm('Delete namespace ' + nsId + '? All documents will be deleted.')) return;
    const tenant = value('namespace-tenant') || 'default';
    // The id goes in the body: namespaces an earlier build stored under ids no path can name
    // (empty, or holding control characters) are removed this way too.
    const res = await api('DELETE', '/vector/namespaces/' + encodeURIComponent(tenant), { id: nsId });
    if (reportError(res)) return;
    showToast('Namespace deleted');
    loadNamespaces();
    loadVectorFigures();
}

async function searchVectors() {
    const minScore = parseFloat(value('search-min-score'));
    const res = await api('POST', '/vector/search', {
        tenant_id: value('search-tenant') || 'default',
        namespace_id: value('search-namespace') || 'default',
        query: value('search-query'),
        top_k: intValue('search-top-k', 10),
        min_score: isNaN(minScore) ? 0.0 : minScore,
    });
    renderSearchResults(res);
    // The search is counted: the Searches figure shows it now, not at the next refresh.
    loadVectorFigures();
}

const SEARCH_PREVIEW_CHARS = 300;

function renderSearchResults(res) {
    const el = byId('search-results');
    if (!res || res.success !== true) {
        el.innerHTML = '<div class="alert alert-danger">' + escapeHtml(res && res.error) + '</div>';
        return;
    }
    const results = Array.isArray(res.results) ? res.results : [];
    if (!results.length) { el.innerHTML = '<p>No results found.</p>'; return; }
    el.innerHTML = '<p>' + escapeHtml('Found ' + res.count + ' results in ' + res.search_time_ms + 'ms') + '</p>' +
        results.map((r, i) => {
            const content = String(r.content || '');
            const shown = content.length > SEARCH_PREVIEW_CHARS ? content.substring(0, SEARCH_PREVIEW_CHARS) + '...' : content;
            return '<div class="card search-result"><div class="card-header"><strong>#' + (i + 1) +
                '</strong><span class="badge badge-success">Score: ' + escapeHtml(Number(r.score || 0).toFixed(4)) +
                '</span></div><p class="search-content">' + escapeHtml(shown) + '</p><small class="help-text">' +
                escapeHtml('Source: ' + (r.source || 'unknown') + ' | ID: ' + r.id) + '</small></div>';
        }).join('');
}

async function ingestText() {
    const res = await api('POST', '/vector/ingest', {
        tenant_id: value('ingest-tenant') || 'default',
        namespace_id: value('ingest-namespace') || 'default',
        text: value('ingest-text'),
        source: value('ingest-source') || 'manual-input',
    });
    if (reportError(res)) return;
    showToast('Ingested ' + res.added_count + ' chunks');
    byId('ingest-text').value = '';
    closeModal('ingest-modal');
    loadNamespaces();
    loadVectorFigures();
}

async function saveVectorConfig() {
    // The route builds a fresh configuration from the body: keep what the form does not show,
    // and each setting whose field the operator left as it was, as stored.
    const cfg = lastVectorConfig ? JSON.parse(JSON.stringify(lastVectorConfig)) : {};
    delete cfg.refused_settings;
    delete cfg.in_force;
    cfg.enabled = byId('vector-enabled').checked;
    const touched = field => field.read() !== renderedVectorFields[field.id];
    for (const field of VECTOR_FIELDS) {
        const changed = touched(field) || (field.group && VECTOR_FIELDS.some(f => f.group === field.group && touched(f)));
        if (!lastVectorConfig || changed) setSettingIn(cfg, field.setting, field.read());
    }
    const answer = await requestAnswer('PUT', API_BASE + '/api/v1/vector/config', cfg);
    // Saved or refused, the switch and the form show what the daemon holds now (a refused save
    // leaves the stored configuration as it was); the figures and namespaces follow it.
    vectorFormEdited = false;
    await loadVectorConfig(true);
    if (!answer.ok) {
        showToast(answer.reason, 'danger');
    } else {
        // Taken, but not everything is in force while stored settings stay refused.
        const refused = refusedVectorSettings(lastVectorConfig);
        if (refused.length === 0) showToast('Vector configuration saved');
        else showToast('Saved, but ' + refused.length + ' stored setting' + (refused.length === 1 ? '' : 's') +
            ' stay refused: ' + refused.map(r => r.field + ' (' + r.reason + ')').join('; '), 'warning');
    }
    loadNamespaces();
}

// ---- Embedding choices from the cluster ---------------------------------------------------

async function loadClusterResources() {
    try {
        const res = await fetch(API_BASE + '/api/v1/data/cluster-resources');
        if (!res.ok) return;
        clusterResources = await res.json();
        populateEmbeddingDropdowns();
    } catch (e) {
        console.log('Cluster discovery not available:', e.message);
    }
}

function optionHtml(val, text, selected) {
    return '<option value="' + escapeHtml(val) + '"' + (selected ? ' selected' : '') + '>' + escapeHtml(text) + '</option>';
}

function populateEmbeddingDropdowns() {
    const urlSelect = byId('embedding-url-select');
    if (!clusterResources || !urlSelect || !byId('embedding-model-select')) return;
    const current = value('embedding-url');
    const providers = Array.isArray(clusterResources.embedding_providers) ? clusterResources.embedding_providers : [];
    const workers = Array.isArray(clusterResources.inference_workers) ? clusterResources.inference_workers : [];
    const seen = new Set(providers.map(p => p.url));
    urlSelect.innerHTML = optionHtml('', '-- Select from cluster --', false) +
        providers.map(p => optionHtml(p.url, p.url + ' (' + p.type + ')', p.url === current)).join('') +
        workers.filter(w => w.supports_embeddings && !seen.has(w.url))
            .map(w => optionHtml(w.url, w.url + ' (' + w.backend_type + ')', w.url === current)).join('');
    updateEmbeddingModels(current, value('embedding-model'));
}

function updateEmbeddingModels(providerUrl, selectedModel) {
    const select = byId('embedding-model-select');
    if (!select) return;
    const providers = clusterResources && Array.isArray(clusterResources.embedding_providers) ? clusterResources.embedding_providers : [];
    const provider = providers.find(p => p.url === providerUrl);
    const models = provider && Array.isArray(provider.models) ? provider.models : [];
    select.innerHTML = optionHtml('', '-- Select from cluster --', false) +
        models.map(m => optionHtml(m, m, m === selectedModel)).join('');
}

function onEmbeddingUrlSelected() {
    const url = value('embedding-url-select');
    if (!url) return;
    byId('embedding-url').value = url;
    updateEmbeddingModels(url, value('embedding-model'));
}

function onEmbeddingModelSelected() {
    const model = value('embedding-model-select');
    if (model) byId('embedding-model').value = model;
}

// ---- Science API keys ---------------------------------------------------------------------

const KNOWN_KEY_PROVIDERS = ['nasa', 'ncbi', 'openfda', 'materials', 'disgenet', 'drugbank', 'chemspider',
    'biogrid', 'omim', 'openaq', 'ebird', 'copernicus', 'semanticscholar'];

function addCustomProvider(providerId = '', apiKey = '') {
    const n = ++customProviderCount;
    const item = document.createElement('div');
    item.className = 'api-key-item';
    item.id = 'custom-provider-' + n;
    item.innerHTML = '<button class="modal-close" title="Remove" data-action="remove-custom-provider" data-id="' + n +
        '">&times;</button><label><strong>Custom Provider #' + n + '</strong></label>' +
        '<input type="text" id="key-custom-name-' + n + '" placeholder="Provider ID (e.g., myapi)" value="' + escapeHtml(providerId) + '">' +
        '<input type="password" id="key-custom-value-' + n + '" placeholder="API Key" value="' + escapeHtml(apiKey) + '">' +
        '<div class="help-text">Custom provider with API key authentication</div>';
    byId('custom-providers-container').appendChild(item);
}

function removeCustomProvider(id) {
    const item = byId('custom-provider-' + id);
    if (item) item.remove();
}

function getCustomProviders() {
    const out = {};
    document.querySelectorAll('#custom-providers-container .api-key-item').forEach(item => {
        const n = item.id.replace('custom-provider-', '');
        const name = value('key-custom-name-' + n).trim();
        const key = value('key-custom-value-' + n).trim();
        if (name && key) out[name] = key;
    });
    return out;
}

async function loadApiKeys() {
    try {
        const res = await api('GET', '/science/api-keys');
        if (!res || !res.keys || typeof res.keys !== 'object') throw new Error('no keys');
        KNOWN_KEY_PROVIDERS.forEach(p => { if (res.keys[p]) byId('key-' + p).value = res.keys[p]; });
        byId('custom-providers-container').innerHTML = '';
        customProviderCount = 0;
        Object.keys(res.keys).filter(p => !KNOWN_KEY_PROVIDERS.includes(p))
            .forEach(p => addCustomProvider(p, res.keys[p]));
        showToast('API keys loaded');
    } catch (e) {
        console.log('No saved API keys');
    }
}

async function saveAllApiKeys() {
    const keys = {};
    KNOWN_KEY_PROVIDERS.forEach(p => { const v = value('key-' + p).trim(); if (v) keys[p] = v; });
    Object.assign(keys, getCustomProviders());
    const res = await api('POST', '/science/api-keys', { keys: keys });
    if (res && res.success === true) {
        showToast(Object.keys(keys).length + ' API keys saved successfully');
        loadScienceProviders();
    } else {
        showToast((res && res.error) || 'Failed to save API keys', 'danger');
    }
}

// ---- Science providers --------------------------------------------------------------------

// The provider list is the connector catalogue; a provider counts as authenticated when a key
// is stored for it.
async function loadScienceProviders() {
    if (isEditing(byId('providers-card'))) return;
    const current = startLoad('science-providers');
    const connectors = await api('GET', '/science/connectors');
    const list = Array.isArray(connectors) ? connectors
        : (connectors && Array.isArray(connectors.connectors) ? connectors.connectors : null);
    if (!list) return;
    let keys = {};
    try {
        const res = await api('GET', '/science/api-keys');
        if (res && res.keys && typeof res.keys === 'object') keys = res.keys;
    } catch (e) { /* no stored keys */ }
    if (!current()) return;
    const providers = list.map(c => ({
        id: c.id, name: c.name, category: c.category, docs_url: c.docs_url,
        requires_auth: !!(c.requires_api_key || c.requires_auth),
        authenticated: !!keys[c.id] || !!c.authenticated,
    }));
    scienceProviderInfo = new Map(providers.map(p => [p.id, p]));
    renderScienceProviders(providers);
    updateScienceStats(providers);
    syncQueryProviders(providers);
}

function updateScienceStats(providers) {
    setText('total-providers', providers.length);
    setText('total-categories', new Set(providers.map(p => p.category)).size);
    setText('authenticated-providers', providers.filter(p => p.requires_auth && p.authenticated).length);
    setText('available-providers', providers.filter(p => !p.requires_auth || p.authenticated).length);
}

function renderScienceProviders(providers) {
    const tbody = byId('providers-table');
    if (!tbody) return;
    if (!providers.length) { tbody.innerHTML = emptyRow(6, 'No scientific providers configured.'); return; }
    const groups = {};
    providers.forEach(p => { const c = String(p.category || ''); (groups[c] = groups[c] || []).push(p); });
    tbody.innerHTML = Object.keys(groups).sort().map(category => groups[category].map(p => {
        const access = p.requires_auth
            ? (p.authenticated ? '<span class="badge badge-success">Authenticated</span>' : '<span class="badge badge-warning">Auth Required</span>')
            : '<span class="badge badge-success">Open</span>';
        // The catalogue gives no documentation address for most providers: no link then.
        const docs = safeUrl(p.docs_url);
        const docsCell = docs === '#' ? '<span class="help-text">-</span>'
            : '<a href="' + escapeHtml(docs) + '" target="_blank" rel="noopener">Docs</a>';
        return '<tr data-category="' + escapeHtml(category) + '"><td>' + escapeHtml(p.id) + '</td><td>' + escapeHtml(p.name) +
            '</td><td><span class="badge badge-' + getCategoryColor(category) + '">' + escapeHtml(category) + '</span></td><td>' +
            access + '</td><td>' + docsCell + '</td><td class="actions">' +
            button('Test', 'btn-secondary', 'test-provider', p.id) +
            (p.requires_auth && !p.authenticated ? button('Configure', 'btn-primary', 'configure-provider', p.id) : '') +
            '</td></tr>';
    }).join('')).join('');
    addMissingCategoryOptions(Object.keys(groups));
    filterProviders();
}

// The catalogue category (by its exact name) behind each choice of the category filter: one each,
// so a choice never shows the rows of two categories.
const CATEGORY_FILTERS = {
    space: 'Space Agencies',
    space_telescopes: 'Space Telescopes & Catalogs',
    physics: 'Particle Physics',
    theoretical: 'Theoretical & Particle Physics',
    atomic: 'Atomic & Nuclear Physics',
    chemistry: 'Materials & Chemistry',
    technical_chemistry: 'Technical Chemistry & Process Engineering',
    gravitational: 'Gravitational Waves',
    fusion: 'Nuclear & Fusion',
    genomics: 'Genomics & Proteomics',
    molecular: 'Molecular Biology',
    bioinformatics: 'Bioinformatics & Pathways',
    bioengineering: 'Bioengineering & Synthetic Biology',
    medical: 'Medical & Clinical',
    neuroscience: 'Neuroscience',
    earth: 'Earth Sciences',
    hydrology: 'Hydrology & Water Resources',
    environment: 'Environment & Biodiversity',
    geotechnics: 'Geotechnics & Construction',
    food: 'Food Science & Nutrition',
    agriculture: 'Agriculture & Crops',
    botany: 'Botany & Plant Science',
    pharmacobotany: 'Pharmacobotany & Ethnobotany',
    economics: 'Economics & Finance',
    financial: 'Financial Mathematics & Stochastics',
    social: 'Social Sciences & Anthropology',
    informatics: 'Computer Science & Informatics',
    computing: 'Computer Engineering & ML',
    telecom: 'Telecommunications & Networking',
    automation: 'Automation & Control Engineering',
    mechatronics: 'Mechatronics & Robotics',
    sensors: 'Sensors & IoT',
    photonics: 'Photonics & Optics',
    electrodynamics: 'Electrodynamics & Electrical Engineering',
    literature: 'Scientific Literature',
    mathematics: 'Mathematics & Logic',
};

// A category of the catalogue that no choice covers gets a choice of its own (its name).
function addMissingCategoryOptions(categories) {
    const select = byId('provider-category');
    if (!select) return;
    const covered = new Set(Array.from(select.options).map(o => CATEGORY_FILTERS[o.value] || o.value));
    const missing = categories.filter(c => c && !covered.has(c));
    if (!missing.length) return;
    let group = select.querySelector('optgroup[data-extra]');
    if (!group) {
        group = document.createElement('optgroup');
        group.label = 'Other';
        group.dataset.extra = '1';
        select.appendChild(group);
    }
    missing.forEach(c => { const o = document.createElement('option'); o.value = c; o.textContent = c; group.appendChild(o); });
}

function getCategoryColor(category) {
    // Catalogue categories are phrases ("Genomics & Proteomics"): the first keyword found decides.
    const colors = [['genomics', 'success'], ['proteomics', 'primary'], ['chemistry', 'warning'], ['literature', 'info'],
        ['astronomy', 'danger'], ['space', 'danger'], ['geoscience', 'success'], ['earth', 'success'], ['biomedical', 'primary'],
        ['medical', 'primary'], ['physics', 'warning'], ['mathematics', 'info'], ['environment', 'success']];
    const text = String(category || '').toLowerCase();
    const found = colors.find(([word]) => text.includes(word));
    return found ? found[1] : 'secondary';
}

// A provider is tested with a request it supports: the page's example query for it, which for
// every provider with a query template of its own runs that template's request. A provider with
// no example, or one that needs a key not stored yet, cannot be tested from here: the page says
// so rather than reporting a failure the provider never had.
let scienceProviderInfo = new Map();

async function testProvider(providerId) {
    const info = scienceProviderInfo.get(providerId);
    if (info && info.requires_auth && !info.authenticated) {
        showToast('Provider ' + providerId + ' needs an API key before it can be tested: use Configure', 'warning');
        return;
    }
    const example = providerExamples[providerId];
    if (!example) {
        showToast('Provider ' + providerId + ' cannot be tested from this page: it has no example query (use Execute Query with one of its endpoints)', 'warning');
        return;
    }
    // The provider itself is asked: an answer from the daemon's cache says nothing of its state now.
    const res = await api('POST', '/science/query', { provider: providerId, endpoint: example.endpoint, params: example.params, use_cache: false });
    if (res && res.success) showToast('Provider ' + providerId + ' is working');
    else showToast('Provider ' + providerId + ' failed: ' + (res && res.error), 'danger');
}

function openAuthModal(providerId) {
    byId('auth-provider-id').value = providerId;
    byId('auth-provider-name').textContent = providerId;
    openModal('auth-modal');
}

// Credentials are stored as the provider's API key.
async function saveProviderAuth() {
    const id = value('auth-provider-id');
    const key = value('auth-api-key').trim();
    if (!id || !key) { showToast('Failed to save authentication', 'danger'); return; }
    const res = await api('POST', '/science/api-keys', { keys: { [id]: key } });
    if (res && res.success) {
        showToast('Authentication saved');
        closeModal('auth-modal');
        loadScienceProviders();
    } else {
        showToast((res && res.error) || 'Failed to save authentication', 'danger');
    }
}

function filterProviders() {
    const text = value('provider-search').toLowerCase();
    const choice = value('provider-category');
    const category = choice ? (CATEGORY_FILTERS[choice] || choice) : null;
    document.querySelectorAll('#providers-table tr').forEach(row => {
        const cells = row.querySelectorAll('td');
        if (cells.length < 3) return;
        const matchesText = cells[1].textContent.toLowerCase().includes(text) || cells[0].textContent.toLowerCase().includes(text);
        const matchesCategory = !category || category === row.dataset.category;
        row.style.display = matchesText && matchesCategory ? '' : 'none';
    });
}

// The query's provider choice offers only providers of the daemon's catalogue, each marked when it
// needs a key.
function syncQueryProviders(catalogue) {
    const select = byId('query-provider');
    if (!select) return;
    const byIdMap = new Map(catalogue.map(c => [c.id, c]));
    Array.from(select.options).forEach(option => {
        const entry = byIdMap.get(option.value);
        if (!entry) { option.remove(); return; }
        const label = option.textContent.replace(/ \(key required\)$/, '');
        option.textContent = label + (entry.requires_auth ? ' (key required)' : '');
    });
    select.querySelectorAll('optgroup').forEach(g => { if (!g.children.length) g.remove(); });
}

// ---- Scientific queries -------------------------------------------------------------------

// One example per provider, written against the daemon's catalogue: a direct request joins the
// endpoint to the provider's base address (which already ends in its service path, so the
// endpoint never repeats it), and "search", "lookup", "details" and "fetch" are used only where
// the provider has a search template.
const providerExamples = {
    // Space Agencies
    nasa: { endpoint: 'planetary/apod', params: {} },
    esa: { endpoint: 'tap/sync', params: { REQUEST: 'doQuery', LANG: 'ADQL', FORMAT: 'json', QUERY: 'SELECT TOP 5 table_name FROM TAP_SCHEMA.tables' } },
    jaxa: { endpoint: '', params: { keyword: 'hayabusa' } },
    spacex: { endpoint: 'launches/latest', params: {} },
    iss: { endpoint: 'iss-now.json', params: {} },
    lasp: { endpoint: 'dap/index', params: {} },
    // Space Telescopes & Catalogs
    mast: { endpoint: 'invoke', params: { request: '{"service":"Mast.Name.Lookup","params":{"input":"M31","format":"json"}}' } },
    exoplanet: { endpoint: '', params: { query: 'select top 5 pl_name,hostname,disc_year from ps', format: 'json' } },
    vizier: { endpoint: '', params: { source: 'I/239/hip_main', target: 'Sirius' } },
    simbad: { endpoint: '', params: { query: "SELECT TOP 5 main_id, ra, dec FROM basic WHERE main_id = 'M 31'", format: 'json' } },
    ned: { endpoint: '', params: { query: "SELECT TOP 5 * FROM NEDTAP.objdir WHERE prefname = 'MESSIER 031'", format: 'json' } },
    sdss: { endpoint: 'SearchTools/SqlSearch', params: { cmd: 'select top 5 objid, ra, dec from photoobj', format: 'json' } },
    // Physics
    cern: { endpoint: '', params: { q: 'higgs', size: '5' } },
    hepdata: { endpoint: 'search/', params: { q: 'higgs', format: 'json', size: '5' } },
    gwosc: { endpoint: 'eventapi/json/GWTC', params: {} },
    iaea: { endpoint: 'api/ground-states', params: { nuclides: '12C' } },
    // Earth Sciences
    usgs: { endpoint: 'query', params: { format: 'geojson', limit: '5', minmagnitude: '5' } },
    noaa: { endpoint: 'alerts/active', params: { limit: '5' } },
    iris: { endpoint: 'station/1/query', params: { net: 'IU', level: 'network', format: 'text' } },
    // Environment & Biodiversity
    gbif: { endpoint: 'search', params: { q: 'Puma concolor', limit: '5' } },
    obis: { endpoint: '', params: { scientificname: 'Delphinus delphis', size: '5' } },
    openaq: { endpoint: '', params: { limit: '5' } },
    inaturalist: { endpoint: '', params: { taxon_name: 'Danaus plexippus', per_page: '5' } },
    ebird: { endpoint: '', params: { maxResults: '5' } },
    copernicus: { endpoint: 'resources', params: {} },
    // Genomics & Proteomics
    ncbi: { endpoint: 'esearch.fcgi', params: { db: 'gene', term: 'BRCA1 human', retmax: '5', retmode: 'json' } },
    pubmed: { endpoint: 'esearch.fcgi', params: { db: 'pubmed', term: 'CRISPR', retmax: '5', retmode: 'json' } },
    uniprot: { endpoint: 'uniprotkb/search', params: { query: 'BRCA1', size: '5' } },
    pdb: { endpoint: 'core/entry/4HHB', params: {} },
    ensembl: { endpoint: 'lookup/symbol/homo_sapiens/BRCA2', params: { 'content-type': 'application/json' } },
    ena: { endpoint: 'results', params: { dataPortal: 'ena', format: 'json' } },
    mygene: { endpoint: '', params: { q: 'cdk2', size: '5' } },
    // Bioinformatics & Pathways
    chembl: { endpoint: 'molecule/search.json', params: { q: 'aspirin', limit: '5' } },
    interpro: { endpoint: 'entry/interpro', params: { search: 'kinase', page_size: '5' } },
    reactome: { endpoint: 'search/query', params: { query: 'apoptosis', rows: '5' } },
    kegg: { endpoint: 'find/pathway/glycolysis', params: {} },
    string: { endpoint: 'json/network', params: { identifiers: 'TP53', species: '9606' } },
    intact: { endpoint: 'interaction/findInteractions/BRCA1', params: { page: '0', pageSize: '5' } },
    quickgo: { endpoint: 'ontology/go/search', params: { query: 'apoptosis', limit: '5' } },
    biogrid: { endpoint: 'interactions', params: { geneList: 'BRCA1', format: 'json', max: '5' } },
    myvariant: { endpoint: 'query', params: { q: 'rs58991260', size: '5' } },
    omim: { endpoint: 'entry/search', params: { search: 'BRCA1', limit: '5', format: 'json' } },
    // Neuroscience
    allen: { endpoint: 'data/query.json', params: { criteria: 'model::Gene,rma::criteria,[acronym$eq\'Pdyn\']' } },
    // Medical & Clinical
    clinicaltrials: { endpoint: '', params: { 'query.term': 'diabetes', pageSize: '5' } },
    openfda: { endpoint: '', params: { search: 'aspirin', limit: '5' } },
    europepmc: { endpoint: 'search', params: { query: 'malaria', limit: '5' } },
    gwas: { endpoint: 'studies/search/findByDiseaseTrait', params: { diseaseTrait: 'asthma', size: '5' } },
    disgenet: { endpoint: 'gda/gene/BRCA1', params: { limit: '5' } },
    pharmgkb: { endpoint: 'data/gene', params: { symbol: 'CYP2D6' } },
    drugbank: { endpoint: 'drugs', params: { q: 'aspirin' } },
    // Chemistry & Materials
    pubchem: { endpoint: 'aspirin/JSON', params: {} },
    materials: { endpoint: 'materials/summary', params: { formula: 'Fe2O3', _limit: '5' } },
    chemspider: { endpoint: 'filter/name', params: { name: 'aspirin' } },
    nist: { endpoint: '', params: { Name: 'water', Units: 'SI' } },
    cod: { endpoint: '', params: { formula: 'C6 H6', format: 'json' } },
    nomad: { endpoint: 'entries', params: { 'results.material.elements': 'Si', page_size: '5' } },
    // Scientific Literature
    arxiv: { endpoint: '', params: { search_query: 'all:quantum computing', max_results: '5' } },
    semanticscholar: { endpoint: '', params: { query: 'transformers', limit: '5' } },
    openalex: { endpoint: '', params: { search: 'climate change', per_page: '5' } },
    crossref: { endpoint: '', params: { query: 'machine learning', rows: '5' } },
    datacite: { endpoint: '', params: { query: 'climate', 'page[size]': '5' } },
    orcid: { endpoint: 'expanded-search', params: { q: 'family-name:Curie', rows: '5' } },
};

function updateQueryExample() {
    const example = providerExamples[value('query-provider')];
    byId('query-endpoint').value = example ? example.endpoint : '';
    byId('query-params').value = example ? JSON.stringify(example.params, null, 2) : '{}';
}

async function executeScienceQuery() {
    const text = value('query-params').trim();
    let params;
    try {
        params = text ? JSON.parse(text) : {};
    } catch (e) {
        showToast('Invalid JSON parameters', 'danger');
        return;
    }
    byId('query-results').textContent = 'Executing query...';
    const res = await api('POST', '/science/query', {
        provider: value('query-provider'), endpoint: value('query-endpoint'), params: params,
    });
    renderScienceResults(res);
}

// A time span in milliseconds as "42 s" or "3 min 5 s".
function formatAge(ms) {
    const seconds = Math.max(0, Math.floor((Number(ms) || 0) / 1000));
    return seconds < 60 ? seconds + ' s' : Math.floor(seconds / 60) + ' min ' + (seconds % 60) + ' s';
}

function renderScienceResults(res) {
    const el = byId('query-results');
    if (!res || res.success !== true) {
        el.innerHTML = '<div class="alert alert-danger">' + escapeHtml(res && res.error) + '</div>';
        return;
    }
    const data = res.data;
    const count = Array.isArray(data) ? data.length : (data && typeof data === 'object' ? Object.keys(data).length : 1);
    // An answer from the daemon's cache says so, and how old it is: the provider was not asked.
    const source = res.cached ? 'Retrieved ' + count + ' items from the cache (answered ' + formatAge(res.cache_age_ms) + ' ago) for'
        : 'Retrieved ' + count + ' items in ' + (res.response_time_ms || 0) + 'ms from';
    el.innerHTML = '<div style="border: 1px solid var(--border-color); border-radius: 8px; padding: 1rem;">' +
        '<div class="actions" style="justify-content: space-between; margin-bottom: 0.5rem;"><span>' +
        escapeHtml(source) + ' <strong>' + escapeHtml(res.provider) + '</strong></span><button class="btn btn-secondary" data-action="copy-results">Copy JSON</button></div>' +
        '<pre id="results-json" class="code-block" style="max-height: 400px; overflow: auto; white-space: pre-wrap;">' +
        escapeHtml(JSON.stringify(data, null, 2)) + '</pre></div>';
}

// ---- Row buttons, start and refresh -------------------------------------------------------

const ROW_ACTIONS = {
    'delete-export': id => deleteExport(id),
    'delete-mount': id => deleteMount(id),
    'test-source': id => testSource(id),
    'delete-source': id => deleteSource(id),
    'view-namespace': id => viewNamespace(id),
    'delete-namespace': id => deleteNamespace(id),
    'test-provider': id => testProvider(id),
    'configure-provider': id => openAuthModal(id),
    'remove-custom-provider': id => removeCustomProvider(id),
    'copy-results': () => copyResults(),
};

document.addEventListener('click', event => {
    const target = event.target.closest('[data-action]');
    if (!target || !ROW_ACTIONS[target.dataset.action]) return;
    event.preventDefault();
    ROW_ACTIONS[target.dataset.action](target.dataset.id);
});

function runPageLoaders(initial) {
    const quiet = p => { if (p && p.catch) p.catch(() => {}); };
    if (initial && byId('nfs-settings')) quiet(loadNFSConfig());
    if (byId('nfs-endpoint-status')) quiet(loadNFSStatus());
    if (byId('sources-table')) quiet(loadDataSources());
    if (initial && byId('connectors-list')) quiet(loadConnectors());
    if (byId('storage-used')) quiet(loadStorageMetrics());
    if (byId('services-table')) quiet(loadOverviewStatus());
    if (byId('vector-settings')) {
        // The namespaces are asked once the configuration says whether vector storage is on.
        quiet(loadVectorConfig().then(() => { if (initial) return loadNamespaces(); }));
        if (initial) quiet(loadNamespaceTenants());
    }
    if (initial && byId('query-provider')) updateQueryExample();
    if (byId('science-settings')) quiet(loadScienceProviders());
}

// The menu button of narrow screens: opens and closes the folded sidebar; a click beside the
// open sidebar or Escape closes it.
function setNavOpen(open) {
    document.body.classList.toggle('nav-open', open);
    const toggle = document.querySelector('.nav-toggle');
    if (toggle) toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
}
document.addEventListener('click', event => {
    if (event.target.closest('.nav-toggle')) { setNavOpen(!document.body.classList.contains('nav-open')); return; }
    if (document.body.classList.contains('nav-open') && !event.target.closest('.sidebar')) setNavOpen(false);
});
document.addEventListener('keydown', event => {
    if (event.key === 'Escape' && document.body.classList.contains('nav-open')) setNavOpen(false);
});

document.addEventListener('DOMContentLoaded', () => {
    tieLabels(document);
    document.querySelectorAll('.modal').forEach(prepareDialog);
    // Rows and entries added later (custom keys, wizard rows) get their names as they come.
    new MutationObserver(() => tieLabels(document)).observe(document.body, { childList: true, subtree: true });
    runPageLoaders(true);
    setInterval(() => runPageLoaders(false), REFRESH_INTERVAL_MS);
});
