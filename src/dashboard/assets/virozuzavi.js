// VirOzuzAvi page: git forges, skill and automation wizards, sandboxes, issue triage and the
// CI/CD pipelines. Its requests go to /api/v1, behind the controller's proxy through its prefix
// like every other request of the dashboard; outcomes are reported with alert(), a failure with
// the daemon's reason (the shared script's requestAnswer).
'use strict';

let skillWizardStep = 1;
const skillTotalSteps = 4;
let autoWizardStep = 1;
const autoTotalSteps = 5;
const DEVTOOLS_API = (window.COMPONENT_API_BASE || '') + '/api/v1';

const GIT_TRIGGERS = ['git_push', 'git_pr_opened', 'git_pr_merged', 'git_issue_opened'];
const SKILL_INPUT_TYPES = [['string', 'String'], ['git_repo', 'Git Repo'], ['file', 'File Path'], ['number', 'Number'], ['boolean', 'Boolean']];
const SKILL_AGENTS = [['explorer', 'Explorer - Read/Search'], ['coder', 'Coder - Read/Write/Edit'], ['runner', 'Runner - Execute Commands'],
    ['validator', 'Validator - Verify/Test'], ['planner', 'Planner - Plan/Design'], ['searcher', 'Searcher - Web Search']];
const CONDITION_TYPES = [['file_pattern', 'File Pattern'], ['label_present', 'Label Present'], ['label_absent', 'Label Absent'],
    ['branch_match', 'Branch Match'], ['author_match', 'Author Match']];
const ACTION_TYPES = [['skill', 'Run Skill'], ['agent', 'Run Agent'], ['webhook', 'Call Webhook'], ['comment', 'Post Comment'], ['label', 'Add Label']];

// Row choices have no label of their own: each is named for screen readers.
const ROW_SELECT_NAMES = { 'input-type': 'Input type', 'step-agent': 'Agent', 'condition-type': 'Condition type',
    'action-type': 'Action type', 'action-skill': 'Skill', 'action-agent': 'Agent' };
function selectHtml(cls, options) {
    return '<select class="' + cls + '" aria-label="' + escapeHtml(ROW_SELECT_NAMES[cls] || cls) + '">' + options.map(o => '<option value="' + escapeHtml(o[0]) + '">' + escapeHtml(o[1]) + '</option>').join('') + '</select>';
}
function showModal(id) { document.getElementById(id).style.display = 'flex'; }
// The wizards keep their fields between openings; the forge dialog opens afresh (the shared
// script's resetDialogFields), so an added forge is not offered again.
function hideModal(id) {
    const modal = document.getElementById(id);
    modal.style.display = 'none';
    if (id === 'add-forge-modal') resetDialogFields(modal);
}
function field(id) { return document.getElementById(id).value; }

// The list of a collection route (`key` of its answer), or null when it did not come: the page
// then keeps what it showed.
async function loadList(path, key) {
    const answer = await requestAnswer('GET', DEVTOOLS_API + path);
    if (!answer.ok) {
        console.log('Failed to load ' + key + ': ' + answer.reason);
        return null;
    }
    return answer.data && Array.isArray(answer.data[key]) ? answer.data[key] : [];
}

function cell(text, cls) {
    return '<td' + (cls ? ' class="' + cls + '"' : '') + '>' + escapeHtml(text === undefined || text === null || text === '' ? '-' : text) + '</td>';
}
// The table keeps its own empty-state row (the one the page starts with) for an empty list.
function fillTable(id, rows) {
    const tbody = document.getElementById(id);
    if (!tbody.dataset.emptyRow) tbody.dataset.emptyRow = tbody.innerHTML;
    tbody.innerHTML = rows.length ? rows.join('') : tbody.dataset.emptyRow;
}
function localTime(seconds) { return seconds ? new Date(Number(seconds) * 1000).toLocaleString() : '-'; }

// The forges last listed (null before the first answer): the CI/CD card asks for a forge only
// while there is none.
let listedForges = null;

async function loadForges() {
    const forges = await loadList('/git/forges', 'forges');
    if (!forges) return;
    listedForges = forges;
    document.getElementById('forge-count').textContent = forges.length;
    fillTable('forges-table', forges.map(f => '<tr>' + cell(f.alias || f.id) + cell(f.type) + cell(f.url) + cell('-') + '<td></td></tr>'));
    renderPipelines();
}

async function loadSkills() {
    const skills = await loadList('/skills', 'skills');
    if (!skills) return;
    document.getElementById('skill-count').textContent = skills.length;
    const grid = document.getElementById('skills-grid');
    grid.querySelectorAll('.skill-card:not(.template)').forEach(el => el.remove());
    skills.forEach(skill => {
        const tile = document.createElement('div');
        tile.className = 'skill-card';
        tile.innerHTML = '<strong>' + escapeHtml(skill.name || skill.id) + '</strong><p class="help-text">' +
            escapeHtml(skill.description || skill.id) + '</p><span class="badge badge-success">' + escapeHtml(skill.category || 'custom') + '</span>';
        grid.appendChild(tile);
    });
}

// The skill an automation runs: the first action that names one.
function automationSkill(automation) {
    const action = (Array.isArray(automation.actions) ? automation.actions : []).find(a => a && a.skill);
    return action ? action.skill : '';
}

async function loadAutomations() {
    const automations = await loadList('/automations', 'automations');
    if (!automations) return;
    document.getElementById('automation-count').textContent = automations.length;
    fillTable('automations-table', automations.map(a => '<tr>' + cell(a.name || a.id) + cell(a.trigger && a.trigger.type) +
        cell(automationSkill(a)) + '<td><span class="badge ' + (a.enabled === false ? 'badge-warning">Disabled' : 'badge-success">Enabled') +
        '</span></td>' + cell(a.last_run ? localTime(a.last_run) : '-') + '<td></td></tr>'));
}

// Sandboxes that were stopped or failed are listed but not counted as active.
const INACTIVE_SANDBOX_STATES = ['stopped', 'error'];

async function loadSandboxes() {
    const sandboxes = await loadList('/sandboxes', 'sandboxes');
    if (!sandboxes) return;
    document.getElementById('sandbox-count').textContent = sandboxes.filter(s => !INACTIVE_SANDBOX_STATES.includes(s.status)).length;
    fillTable('sandboxes-table', sandboxes.map(s => '<tr>' + cell(s.id) + cell(s.name) + cell(s.image) + sandboxStatusCell(s) +
        cell(s.cpu_limit, 'figure') + cell(s.memory_limit, 'figure') + cell(localTime(s.created_at)) + '<td></td></tr>'));
}

// A sandbox whose container could not be made shows why beside its state, for as long as it is
// listed (not only in the alert at its creation).
function sandboxStatusCell(sandbox) {
    const reason = sandbox.error || '';
    if (sandbox.status !== 'error' && !reason) return cell(sandbox.status, 'figure');
    return '<td class="sandbox-status"><span class="badge badge-danger">' + escapeHtml(sandbox.status || 'error') + '</span>' +
        (reason ? '<div class="help-text sandbox-reason">' + escapeHtml(reason) + '</div>' : '') + '</td>';
}

// The pipelines last listed (null before the first answer).
let listedPipelines = null;

function renderPipelines() {
    const tbody = document.getElementById('pipelines-table');
    if (listedPipelines && listedPipelines.length) {
        tbody.innerHTML = listedPipelines.map(p => '<tr>' + cell(p.forge ? p.forge + ':' + p.repo : p.repo) +
            cell(p.id) + cell(p.last_status && p.last_status !== 'unknown' ? p.last_status : p.status) + cell('-') +
            cell('-') + '<td></td></tr>').join('');
        return;
    }
    const text = listedForges && listedForges.length ? 'No pipelines monitored.' : 'No pipelines monitored. Configure a git forge first.';
    tbody.innerHTML = '<tr><td colspan="6" style="text-align: center; color: var(--text-secondary);">' + escapeHtml(text) + '</td></tr>';
}

async function loadPipelines() {
    const pipelines = await loadList('/cicd/pipelines', 'pipelines');
    if (!pipelines) return;
    listedPipelines = pipelines;
    renderPipelines();
}

// Every figure and table of the page from its route.
function loadDevTools() {
    showTriageTally();
    return Promise.all([loadForges(), loadSkills(), loadAutomations(), loadSandboxes(), loadPipelines()]);
}

function showAddForgeModal() { showModal('add-forge-modal'); }

// The alert of a failed request: `what` failed, and why (a request that got no answer says
// "Error: " and its message).
function alertFailure(what, answer) {
    alert(answer.status ? what + ': ' + answer.reason : 'Error: ' + answer.reason);
}

async function addForge() {
    const answer = await requestAnswer('POST', DEVTOOLS_API + '/git/forges',
        { alias: field('forge-alias'), type: field('forge-type'), url: field('forge-url'), token: field('forge-token') });
    if (!answer.ok) { alertFailure('Failed to add forge', answer); return; }
    hideModal('add-forge-modal');
    loadForges();
}

// The triage route keeps no history, so the triage figures count the analyses this browser has
// made today, kept in its local storage (in the page only where that cannot be used): each
// analysis adds one, its labels and its suggested fixes.
const TRIAGE_TALLY_KEY = 'korvax-triage-tally';
let pageTriageTally = null;

function localDay() {
    const now = new Date();
    return now.getFullYear() + '-' + (now.getMonth() + 1) + '-' + now.getDate();
}

function readTriageTally() {
    let tally = pageTriageTally;
    try { tally = JSON.parse(localStorage.getItem(TRIAGE_TALLY_KEY)) || tally; } catch (e) { /* page-only tally */ }
    const fresh = { day: localDay(), analyzed: 0, labels: 0, fixes: 0 };
    if (!tally || typeof tally !== 'object' || tally.day !== fresh.day) return fresh;
    ['analyzed', 'labels', 'fixes'].forEach(k => { fresh[k] = Math.max(0, Math.floor(Number(tally[k]) || 0)); });
    return fresh;
}

function showTriageTally() {
    const tally = readTriageTally();
    document.getElementById('triage-today').textContent = tally.analyzed;
    document.getElementById('triage-labels').textContent = tally.labels;
    document.getElementById('triage-fixes').textContent = tally.fixes;
}

function countTriage(analysis) {
    const tally = readTriageTally();
    tally.analyzed++;
    tally.labels += Array.isArray(analysis.labels) ? analysis.labels.length : 0;
    tally.fixes += Array.isArray(analysis.suggestions) ? analysis.suggestions.length : 0;
    pageTriageTally = tally;
    try { localStorage.setItem(TRIAGE_TALLY_KEY, JSON.stringify(tally)); } catch (e) { /* page-only tally */ }
    showTriageTally();
}

async function analyzeIssue() {
    const url = field('triage-issue-url').trim();
    if (!url) { alert('Please enter an issue URL'); return; }
    const answer = await requestAnswer('POST', DEVTOOLS_API + '/triage/analyze', { issue_url: url });
    if (!answer.ok) { alertFailure('Failed to analyze issue', answer); return; }
    const data = answer.data || {};
    countTriage(data);
    alert('Analysis complete! Labels: ' + (Array.isArray(data.labels) ? data.labels.join(', ') : ''));
}

function refreshTriageStats() { showTriageTally(); }
// The pipelines' empty state depends on whether forges are listed: both are asked again.
function refreshPipelines() { return Promise.all([loadForges(), loadPipelines()]); }

// ---- Wizards ------------------------------------------------------------------------------

function updateWizardUI(prefix, step, total) {
    document.querySelectorAll('#' + prefix + '-steps .wizard-step').forEach(el => {
        const n = parseInt(el.dataset.step, 10);
        el.classList.toggle('active', n === step);
        el.classList.toggle('completed', n < step);
    });
    for (let n = 1; n <= total; n++) {
        document.getElementById(prefix + '-panel-' + n).classList.toggle('active', n === step);
    }
    document.getElementById(prefix + '-prev').style.display = step > 1 ? '' : 'none';
    document.getElementById(prefix + '-next').style.display = step < total ? '' : 'none';
    document.getElementById(prefix + '-create').style.display = step === total ? '' : 'none';
}

function removeRow(button) { button.closest('.input-row, .step-row, .condition-row, .action-row').remove(); }

function addSkillInput(required) {
    const row = document.createElement('div');
    row.className = 'input-row';
    row.innerHTML = '<input type="text" class="input-name" placeholder="Name">' + selectHtml('input-type', SKILL_INPUT_TYPES) +
        '<input type="text" class="input-default" placeholder="Default">' +
        '<label><input type="checkbox" class="input-required"' + (required ? ' checked' : '') + '> Required</label>' +
        '<button class="btn btn-danger btn-sm" onclick="removeRow(this)">&times;</button>';
    document.getElementById('skill-inputs').appendChild(row);
}

function renumberSkillSteps() {
    document.querySelectorAll('#skill-steps-list .step-number').forEach((el, i) => { el.textContent = i + 1; });
}

function addSkillStep() {
    const list = document.getElementById('skill-steps-list');
    const row = document.createElement('div');
    row.className = 'step-row';
    row.innerHTML = '<span class="step-number">' + (list.children.length + 1) + '</span>' + selectHtml('step-agent', SKILL_AGENTS) +
        '<input type="text" class="step-action" placeholder="Action/Prompt">' +
        '<button class="btn btn-danger btn-sm" onclick="removeRow(this); renumberSkillSteps();">&times;</button>';
    list.appendChild(row);
}

function buildSkill() {
    const inputs = [];
    document.querySelectorAll('#skill-inputs .input-row').forEach(row => {
        const name = row.querySelector('.input-name').value.trim();
        if (!name) return;
        const input = { name: name, type: row.querySelector('.input-type').value };
        const def = row.querySelector('.input-default').value;
        if (def) input.default = def;
        input.required = row.querySelector('.input-required').checked;
        inputs.push(input);
    });
    const steps = [];
    document.querySelectorAll('#skill-steps-list .step-row').forEach(row => {
        steps.push({ agent: row.querySelector('.step-agent').value, action: row.querySelector('.step-action').value || 'execute' });
    });
    return {
        id: field('skill-name').trim(),
        name: field('skill-display-name') || 'My Skill',
        description: field('skill-description'),
        category: field('skill-category'),
        version: '1.0.0',
        inputs: inputs,
        steps: steps,
        outputs: ['result'],
    };
}

function updateSkillWizardUI() {
    updateWizardUI('skill', skillWizardStep, skillTotalSteps);
    if (skillWizardStep === skillTotalSteps) {
        document.getElementById('skill-preview').textContent = JSON.stringify(buildSkill(), null, 2);
    }
}

function showCreateSkillModal() { skillWizardStep = 1; updateSkillWizardUI(); showModal('skill-wizard-modal'); }
// A wizard's name is its document's id: without it the wizard goes no further than step 1
// (`toStepOne` takes it back there).
function wizardNameGiven(fieldId, label, toStepOne) {
    if (field(fieldId).trim()) return true;
    alert(label + ' is required');
    toStepOne();
    document.getElementById(fieldId).focus();
    return false;
}
function skillNameGiven() {
    return wizardNameGiven('skill-name', 'Skill Name', () => { skillWizardStep = 1; updateSkillWizardUI(); });
}
function skillWizardNext() {
    if (skillWizardStep === 1 && !skillNameGiven()) return;
    if (skillWizardStep < skillTotalSteps) skillWizardStep++;
    updateSkillWizardUI();
}
function skillWizardPrev() { if (skillWizardStep > 1) skillWizardStep--; updateSkillWizardUI(); }

// The path of one document of `collection`: each "/"-separated part of the id escaped on its own
// (a document may lie in a subfolder), or null for an id the browser would resolve as "." or ".."
// steps to another path (the create route gives its own reason for such an id).
function documentPath(collection, id) {
    const parts = id.split('/');
    if (parts.some(p => p === '' || p === '.' || p === '..')) return null;
    return DEVTOOLS_API + '/' + collection + '/' + parts.map(encodeURIComponent).join('/');
}

// Stores a wizard's document under its id. The create route replaces a document of the same id,
// so a stored one is only replaced when the user says so.
async function postDocument(collection, kind, doc, previewId, modalId) {
    const text = JSON.stringify(doc, null, 2);
    document.getElementById(previewId).textContent = text;
    const path = documentPath(collection, doc.id);
    let replacing = false;
    if (path) {
        const stored = await requestAnswer('GET', path);
        if (stored.ok) {
            if (!confirm('A ' + kind.toLowerCase() + ' named "' + doc.id + '" already exists. Replace it?')) return;
            replacing = true;
        } else if (stored.status !== 404) {
            alertFailure('Failed to check for an existing ' + kind.toLowerCase(), stored);
            return;
        }
    }
    const answer = await requestAnswer('POST', DEVTOOLS_API + '/' + collection, text);
    if (!answer.ok) { alertFailure('Error', answer); return; }
    alert(kind + (replacing ? ' replaced' : ' created') + ' successfully!');
    hideModal(modalId);
    location.reload();
}

function createSkill() {
    if (!skillNameGiven()) return;
    postDocument('skills', 'Skill', buildSkill(), 'skill-preview', 'skill-wizard-modal');
}

function updateTriggerOptions() {
    const type = field('auto-trigger-type');
    document.getElementById('trigger-git').style.display = GIT_TRIGGERS.includes(type) ? '' : 'none';
    document.getElementById('trigger-schedule').style.display = type === 'schedule' ? '' : 'none';
    document.getElementById('trigger-webhook').style.display = type === 'webhook' ? '' : 'none';
    document.getElementById('trigger-file').style.display = type === 'file_change' ? '' : 'none';
}

function addAutoCondition() {
    const row = document.createElement('div');
    row.className = 'condition-row';
    row.innerHTML = selectHtml('condition-type', CONDITION_TYPES) + '<input type="text" class="condition-value" placeholder="Value">' +
        '<button class="btn btn-danger btn-sm" onclick="removeRow(this)">&times;</button>';
    document.getElementById('auto-conditions').appendChild(row);
}

function addAutoAction() {
    const row = document.createElement('div');
    row.className = 'action-row';
    row.innerHTML = selectHtml('action-type', ACTION_TYPES) + '<span class="action-config" style="display: contents;"></span>' +
        '<button class="btn btn-danger btn-sm" onclick="removeRow(this)">&times;</button>';
    row.querySelector('.action-type').addEventListener('change', event => updateActionOptions(event.target));
    document.getElementById('auto-actions').appendChild(row);
    updateActionOptions(row.querySelector('.action-type'));
}

function updateActionOptions(select) {
    const config = select.closest('.action-row').querySelector('.action-config');
    const type = select.value;
    if (type === 'skill') {
        config.innerHTML = selectHtml('action-skill', [['code-review', 'Code Review'], ['test-gen', 'Test Generation'], ['doc-gen', 'Documentation']]);
    } else if (type === 'agent') {
        config.innerHTML = selectHtml('action-agent', [['explorer', 'Explorer'], ['coder', 'Coder'], ['runner', 'Runner'], ['validator', 'Validator']]) +
            '<input type="text" class="action-prompt" placeholder="Prompt">';
    } else if (type === 'webhook') {
        config.innerHTML = '<input type="text" class="action-url" placeholder="URL">';
    } else if (type === 'comment') {
        config.innerHTML = '<input type="text" class="action-text" placeholder="Comment text">';
    } else {
        config.innerHTML = '<input type="text" class="action-label" placeholder="Label name">';
    }
}

function buildAutomation() {
    const type = field('auto-trigger-type');
    const trigger = { type: type };
    if (GIT_TRIGGERS.includes(type)) {
        trigger.forge = field('auto-trigger-forge');
        trigger.repo = field('auto-trigger-repo');
        const branch = field('auto-trigger-branch');
        if (branch) trigger.branch = branch;
    } else if (type === 'schedule') {
        trigger.cron = field('auto-trigger-cron');
    } else if (type === 'file_change') {
        trigger.path = field('auto-trigger-path');
        trigger.pattern = field('auto-trigger-pattern');
    }
    const conditions = [];
    document.querySelectorAll('#auto-conditions .condition-row').forEach(row => {
        conditions.push({ type: row.querySelector('.condition-type').value, value: row.querySelector('.condition-value').value });
    });
    const actions = [];
    document.querySelectorAll('#auto-actions .action-row').forEach(row => {
        const action = { type: row.querySelector('.action-type').value };
        const get = cls => { const el = row.querySelector(cls); return el ? el.value : ''; };
        if (action.type === 'skill') action.skill = get('.action-skill');
        else if (action.type === 'agent') { action.agent = get('.action-agent'); action.prompt = get('.action-prompt'); }
        else if (action.type === 'webhook') action.url = get('.action-url');
        else if (action.type === 'comment') action.text = get('.action-text');
        else action.label = get('.action-label');
        actions.push(action);
    });
    return {
        id: field('auto-name').trim(),
        name: field('auto-display-name') || 'My Automation',
        description: field('auto-description'),
        enabled: document.getElementById('auto-enabled').checked,
        trigger: trigger,
        conditions: conditions,
        actions: actions,
    };
}

function updateAutoWizardUI() {
    updateWizardUI('auto', autoWizardStep, autoTotalSteps);
    if (autoWizardStep === autoTotalSteps) {
        document.getElementById('auto-preview').textContent = JSON.stringify(buildAutomation(), null, 2);
    }
}

async function loadForgesForAutomation() {
    const forges = await loadList('/git/forges', 'forges');
    if (!forges) return;
    document.getElementById('auto-trigger-forge').innerHTML = '<option value="">Select a forge...</option>' +
        forges.map(f => '<option value="' + escapeHtml(f.alias) + '">' + escapeHtml(f.alias + ' (' + f.type + ')') + '</option>').join('');
}

function showCreateAutomationModal() {
    autoWizardStep = 1;
    loadForgesForAutomation();
    updateAutoWizardUI();
    showModal('automation-wizard-modal');
}
function automationNameGiven() {
    return wizardNameGiven('auto-name', 'Automation Name', () => { autoWizardStep = 1; updateAutoWizardUI(); });
}
function autoWizardNext() {
    if (autoWizardStep === 1 && !automationNameGiven()) return;
    if (autoWizardStep < autoTotalSteps) autoWizardStep++;
    updateAutoWizardUI();
}
function autoWizardPrev() { if (autoWizardStep > 1) autoWizardStep--; updateAutoWizardUI(); }

function createAutomation() {
    if (!automationNameGiven()) return;
    postDocument('automations', 'Automation', buildAutomation(), 'auto-preview', 'automation-wizard-modal');
}

async function createSandbox() {
    const name = prompt('Sandbox name:', 'dev-sandbox');
    if (!name) return;
    const image = prompt('Docker image:', 'ubuntu:22.04');
    if (!image) return;
    try {
        const res = await fetch(DEVTOOLS_API + '/sandboxes', {
            method: 'POST', headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ name: name, image: image, cpu: '2', memory: '2g' }),
        });
        const data = await res.json();
        if (!res.ok || !data || !data.id) { alert('Error: ' + ((data && data.error) || res.status)); return; }
        // The record exists either way; one whose container could not be made says why.
        if (data.status === 'error') alert('Sandbox ' + data.id + ' status: error - ' + (data.error || data.warning || 'no reason given'));
        else alert('Sandbox created: ' + data.id);
        location.reload();
    } catch (e) {
        alert('Error: ' + e.message);
    }
}

document.addEventListener('DOMContentLoaded', () => {
    addSkillInput(true);
    addSkillStep();
    addAutoAction();
    updateTriggerOptions();
    loadDevTools();
});
