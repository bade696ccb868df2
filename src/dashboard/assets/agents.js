// Agents page: the agent catalogue of the agent store. Requests go to /api/v1 (through the
// controller's proxy prefix when there is one); outcomes are reported with the shared script's toasts. Row ids travel in data-*
// attributes, every value is escaped.
'use strict';

let allAgents = [];
let currentAgentId = null;
let editMode = 'create';

const KNOWN_TOOLS = ['Bash', 'Read', 'Write', 'Edit', 'Glob', 'Grep', 'WebSearch', 'WebFetch', 'WebCrawl', 'ExtractData',
    'DBConnect', 'DBQuery', 'DBExecute', 'DBSchema', 'Learn', 'Remember', 'Forget', 'SSH', 'Scp', 'Ping', 'Traceroute',
    'Dig', 'Nmap', 'Curl', 'Netstat', 'TrainCreate', 'TrainStatus', 'TrainStop', 'DatasetPrepare', 'MergeCreate',
    'MergeStatus', 'MergeList', 'ClusterStatus', 'WorkerDeploy', 'RouterConfig'];
const AGENT_ID_PATTERN = /^[a-z0-9-]+$/;
// Behind the controller's proxy the requests go through its prefix, as all dashboard requests do.
const AGENTS_PATH = (window.COMPONENT_API_BASE || '') + '/api/v1/data/agents';

// The page script runs before the shared one, so escapeHtml is looked up at call time.
function esc(text) { return escapeHtml(text); }

function getColorDot(color) {
    const colors = { blue: '#3b82f6', green: '#22c55e', orange: '#f59e0b', purple: '#a855f7', red: '#ef4444',
        cyan: '#06b6d4', pink: '#ec4899', yellow: '#eab308', indigo: '#6366f1', teal: '#14b8a6' };
    return '<span style="display: inline-block; width: 10px; height: 10px; border-radius: 50%; background: ' +
        (colors[color] || '#94a3b8') + ';"></span>';
}

function scopeBadge(scope) {
    const cls = scope === 'builtin' ? 'badge-success' : (scope === 'user' ? 'badge-warning' : 'badge-info');
    return '<span class="badge ' + cls + '">' + esc(scope) + '</span>';
}

function findAgent(id) { return allAgents.find(a => a.id === id); }

async function loadAgents() {
    const current = startLoad('agents');
    const answer = await requestAnswer('GET', AGENTS_PATH);
    if (!current()) return;
    if (!answer.ok) {
        // The daemon's reason (no agent store, a failed query) rather than an empty catalogue.
        document.getElementById('agents-table').innerHTML = '<tr><td colspan="7" style="text-align: center; color: var(--accent-danger);">' +
            esc('Failed to load agents: ' + answer.reason) + '</td></tr>';
        return;
    }
    const data = answer.data;
    // The catalogue route answers {agents, count}; a bare list is taken as it is.
    allAgents = Array.isArray(data) ? data : (data && Array.isArray(data.agents) ? data.agents : []);
    const count = scope => allAgents.filter(a => a.scope === scope).length;
    document.getElementById('total-agents').textContent = allAgents.length;
    document.getElementById('builtin-count').textContent = count('builtin');
    document.getElementById('user-count').textContent = count('user');
    document.getElementById('generated-count').textContent = count('generated');
    renderAgents();
}

function filterAgents() { renderAgents(); }

function renderAgents() {
    const search = document.getElementById('agent-search').value.toLowerCase();
    const scope = document.getElementById('filter-scope').value;
    const category = document.getElementById('filter-category').value;
    const role = document.getElementById('filter-role').value;
    const shown = allAgents.filter(a =>
        [a.name, a.id, a.description].some(t => String(t || '').toLowerCase().includes(search)) &&
        (!scope || a.scope === scope) && (!category || a.category === category) && (!role || a.role === role));
    const tbody = document.getElementById('agents-table');
    if (!shown.length) {
        tbody.innerHTML = '<tr><td colspan="7" style="text-align: center; color: var(--text-secondary);">No agents match filters</td></tr>';
        return;
    }
    tbody.innerHTML = shown.map(a => '<tr class="agent-row" data-agent-id="' + esc(a.id) + '" style="cursor: pointer;"><td>' +
        getColorDot(a.color) + ' <strong>' + esc(a.name) + '</strong><br><small style="color: var(--text-secondary);">' +
        esc(a.id) + '</small></td><td>' + esc(a.role || '-') + '</td><td>' + esc(a.category || '-') + '</td><td>' +
        scopeBadge(a.scope || 'builtin') + '</td><td>' + esc(a.version || '1.0.0') + '</td><td>' +
        esc(a.updated_at ? new Date(a.updated_at).toLocaleDateString() : '-') +
        '</td><td><button class="btn btn-secondary btn-edit-agent" data-agent-id="' + esc(a.id) + '">Edit</button></td></tr>').join('');
}

function badges(list, cls, empty) {
    return Array.isArray(list) && list.length ? list.map(t => '<span class="badge ' + cls + '">' + esc(t) + '</span>').join(' ') : esc(empty);
}

function showDetail(id) {
    const a = findAgent(id);
    if (!a) return;
    currentAgentId = id;
    const builtin = a.scope === 'builtin';
    const row = (label, html) => '<div style="margin-bottom: 0.75rem;"><div class="help-text">' + label + '</div><div>' + html + '</div></div>';
    document.getElementById('detail-title').textContent = a.name || a.id;
    document.getElementById('detail-body').innerHTML =
        row('ID', '<code>' + esc(a.id) + '</code>') + row('Version', esc(a.version || '1.0.0')) +
        row('Scope', scopeBadge(a.scope || 'builtin')) +
        row('Temperature', esc(typeof a.temperature === 'number' && a.temperature >= 0 ? a.temperature : 'Default')) +
        row('Description', esc(a.description || '(none)')) +
        row('Allowed Tools', badges(a.allowed_tools, 'badge-info', 'All tools (unrestricted)')) +
        row('Tags', badges(a.tags, 'badge-warning', 'No tags')) +
        row('System Prompt', '<pre class="code-block" style="max-height: 400px; overflow: auto; white-space: pre-wrap;">' + esc(a.system_prompt || '(empty)') + '</pre>') +
        row('Created By', esc(a.created_by || 'system')) + row('Created At', esc(a.created_at || '-')) + row('Updated At', esc(a.updated_at || '-'));
    document.getElementById('detail-clone').style.display = builtin ? '' : 'none';
    document.getElementById('detail-edit').style.display = builtin ? 'none' : '';
    document.getElementById('detail-delete').style.display = builtin ? 'none' : '';
    openModal('detail-modal');
}

function updateTempLabel() {
    const v = parseFloat(document.getElementById('edit-temp').value);
    document.getElementById('temp-val').textContent = v < 0 ? 'Default' : v.toFixed(1);
}

function renderToolBoxes(checked) {
    document.getElementById('edit-tools').innerHTML = KNOWN_TOOLS.map(t => '<label style="min-width: 130px;"><input type="checkbox" value="' +
        esc(t) + '"' + (checked.includes(t) ? ' checked' : '') + '> ' + esc(t) + '</label>').join('');
}

function fillForm(a, title, idEditable) {
    document.getElementById('edit-title').textContent = title;
    const idField = document.getElementById('edit-id');
    idField.value = a.id || '';
    idField.disabled = !idEditable;
    document.getElementById('edit-name').value = a.name || '';
    document.getElementById('edit-desc').value = a.description || '';
    document.getElementById('edit-prompt').value = a.system_prompt || '';
    document.getElementById('edit-role').value = a.role || 'custom';
    document.getElementById('edit-category').value = a.category || 'general';
    document.getElementById('edit-icon').value = a.icon || '';
    document.getElementById('edit-color').value = a.color || 'blue';
    document.getElementById('edit-temp').value = typeof a.temperature === 'number' ? a.temperature : -1;
    document.getElementById('edit-tags').value = Array.isArray(a.tags) ? a.tags.join(', ') : '';
    document.getElementById('edit-version').value = a.version || '1.0.0';
    renderToolBoxes(Array.isArray(a.allowed_tools) ? a.allowed_tools : []);
    updateTempLabel();
    closeModal('detail-modal');
    openModal('edit-modal');
}

function openCreateModal() {
    editMode = 'create';
    fillForm({}, 'Create Agent', true);
}

function editAgentById(id) {
    const a = findAgent(id);
    if (!a) return;
    if (a.scope === 'builtin') {
        showToast('Builtin agents cannot be edited. Use "Clone as Custom" instead.', 'warning');
        return;
    }
    editMode = 'edit';
    currentAgentId = id;
    fillForm(a, 'Edit Agent: ' + (a.name || a.id), false);
}

function editAgent() { editAgentById(currentAgentId); }

function cloneAgent() {
    const a = findAgent(currentAgentId);
    if (!a) return;
    editMode = 'create';
    fillForm(Object.assign({}, a, { id: a.id + '-custom', name: (a.name || a.id) + ' (Custom)', role: 'custom', version: '1.0.0' }),
        'Clone Agent: ' + (a.name || a.id), true);
}

async function saveAgent() {
    const id = document.getElementById('edit-id').value.trim();
    const name = document.getElementById('edit-name').value.trim();
    const prompt = document.getElementById('edit-prompt').value.trim();
    if (!id || !name || !prompt) { showToast('ID, Name, and System Prompt are required.', 'danger'); return; }
    if (editMode === 'create' && !AGENT_ID_PATTERN.test(id)) {
        showToast('Agent ID must be lowercase letters, numbers, and hyphens only.', 'danger');
        return;
    }
    const agent = {
        id: id, name: name,
        description: document.getElementById('edit-desc').value,
        system_prompt: prompt,
        allowed_tools: Array.from(document.querySelectorAll('#edit-tools input:checked')).map(b => b.value),
        role: document.getElementById('edit-role').value,
        category: document.getElementById('edit-category').value,
        icon: document.getElementById('edit-icon').value,
        color: document.getElementById('edit-color').value,
        temperature: parseFloat(document.getElementById('edit-temp').value),
        tags: document.getElementById('edit-tags').value.split(',').map(t => t.trim()).filter(Boolean),
        version: document.getElementById('edit-version').value || '1.0.0',
        scope: 'user',
    };
    const edit = editMode === 'edit';
    // Editing keeps the id that was stored, whatever its form.
    const path = edit ? AGENTS_PATH + '/' + encodeURIComponent(currentAgentId) : AGENTS_PATH;
    if (edit) agent.id = currentAgentId;
    const answer = await requestAnswer(edit ? 'PUT' : 'POST', path, agent);
    if (!answer.ok) { showToast((answer.status ? 'Error: ' : 'Failed to save agent: ') + answer.reason, 'danger'); return; }
    showToast(edit ? 'Agent updated' : 'Agent created');
    closeModal('edit-modal');
    loadAgents();
}

function deleteAgent() {
    const a = findAgent(currentAgentId);
    if (!a) return;
    if (a.scope === 'builtin') { showToast('Builtin agents cannot be deleted.', 'warning'); return; }
    document.getElementById('delete-question').innerHTML = 'Are you sure you want to delete agent ' + esc(a.name) +
        ' (<strong>' + esc(a.id) + '</strong>)?';
    closeModal('detail-modal');
    openModal('delete-modal');
}

async function confirmDelete() {
    const answer = await requestAnswer('DELETE', AGENTS_PATH + '/' + encodeURIComponent(currentAgentId));
    if (!answer.ok) { showToast((answer.status ? 'Error: ' : 'Failed to delete: ') + answer.reason, 'danger'); return; }
    showToast('Agent deleted');
    closeModal('delete-modal');
    loadAgents();
}

function download(fileName, value) {
    const blob = new Blob([JSON.stringify(value, null, 2)], { type: 'application/json' });
    const link = document.createElement('a');
    link.href = URL.createObjectURL(blob);
    link.download = fileName;
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 1000);
}

function exportAgent() {
    const a = findAgent(currentAgentId);
    if (a) download(a.id + '.json', a);
}

function exportAllAgents() {
    if (!allAgents.length) { showToast('No agents to export', 'warning'); return; }
    download('korvax-agents.json', allAgents);
}

// The document an import sends for one entry of a file. A built-in agent (as the page's own
// export writes it) comes in as a user agent: only the seed route makes built-in agents, and an
// agent made here must stay the user's to edit and delete.
function importedAgent(entry) {
    const agent = Object.assign({}, entry, { scope: entry.scope || 'user' });
    if (agent.scope === 'builtin') {
        delete agent.scope;
        delete agent.created_by;
    }
    return agent;
}

// "Imported N agents", the built-in ones that came in as user agents, and each failure's reason
// with the agents it stopped.
function importSummary(ok, builtins, failures) {
    let text = 'Imported ' + ok + ' agents';
    if (failures.length) text += ', ' + failures.length + ' failed';
    if (builtins) text += ' (' + builtins + ' built-in ones as user agents)';
    const byReason = new Map();
    failures.forEach(f => byReason.set(f.reason, (byReason.get(f.reason) || []).concat(f.name)));
    if (byReason.size) text += ': ' + Array.from(byReason, ([reason, names]) => reason + ' (' + names.join(', ') + ')').join('; ');
    return text;
}

async function importAgents(input) {
    const file = input.files && input.files[0];
    if (!file) return;
    const text = await file.text();
    input.value = '';
    let parsed;
    try {
        parsed = JSON.parse(text);
    } catch (e) {
        showToast('Invalid JSON file', 'danger');
        return;
    }
    const entries = Array.isArray(parsed) ? parsed : [parsed];
    let ok = 0;
    let builtins = 0;
    const failures = [];
    for (const [index, entry] of entries.entries()) {
        const named = entry && typeof entry === 'object';
        const name = named && typeof entry.id === 'string' && entry.id ? entry.id : 'entry ' + (index + 1);
        if (!named || !entry.id || !entry.name || !entry.system_prompt) {
            failures.push({ name: name, reason: 'id, name and system_prompt are required' });
            continue;
        }
        const answer = await requestAnswer('POST', AGENTS_PATH, importedAgent(entry));
        if (!answer.ok) { failures.push({ name: name, reason: answer.reason }); continue; }
        ok++;
        if (entry.scope === 'builtin') builtins++;
    }
    // Any failure is an error that stays until it is closed, however many agents came in.
    showToast(importSummary(ok, builtins, failures), failures.length ? 'danger' : 'success');
    loadAgents();
}

// Agents come from the controller only when there is one: a standalone daemon says so and sends
// nothing.
async function syncAgents() {
    const cluster = await requestAnswer('GET', (window.COMPONENT_API_BASE || '') + '/api/v1/data/cluster-resources');
    if (!cluster.ok) { showToast('Sync failed: ' + cluster.reason, 'danger'); return; }
    if (!cluster.data || cluster.data.configured !== true) {
        showToast('No controller is configured: this daemon runs standalone, so there is nothing to sync from.', 'warning');
        return;
    }
    const answer = await requestAnswer('POST', AGENTS_PATH + '/seed', '[]');
    if (!answer.ok) { showToast('Sync failed: ' + answer.reason, 'danger'); return; }
    showToast('Sync requested. Reload to see updates.');
    loadAgents();
}

document.addEventListener('click', event => {
    const edit = event.target.closest('.btn-edit-agent');
    if (edit) { event.stopPropagation(); editAgentById(edit.dataset.agentId); return; }
    const row = event.target.closest('.agent-row');
    if (row) showDetail(row.dataset.agentId);
});

document.addEventListener('DOMContentLoaded', loadAgents);
