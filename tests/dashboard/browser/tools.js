// The VirOzuzAvi and agents pages. Their routes (git forges, skills, automations, sandboxes,
// triage, agent store) belong to other services, so the browser answers them with stand-ins
// shaped as those routes answer, and the checks are on the documents the pages send.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { args, waitUntil, waitForPageIdle, check, checkEqual, fakeRoute, screenshot, waitForToast, run } = require('./harness');

async function newPage(context) {
    const page = await context.newPage();
    page.errors = [];
    page.on('pageerror', e => page.errors.push(e.message));
    page.dialogs = [];
    page.on('dialog', async d => {
        page.dialogs.push({ type: d.type(), message: d.message() });
        if (d.type() === 'prompt') await d.accept(d.defaultValue()); else await d.accept();
    });
    return page;
}

async function virOzuzAvi(context) {
    const page = await newPage(context);
    const forges = [];
    const documents = { skills: [], automations: [], sandboxes: [] };
    const calls = await fakeRoute(page, '**/api/v1/**', call => {
        const p = new URL(call.url).pathname;
        const collection = p.replace('/api/v1/', '');
        if (p === '/api/v1/git/forges' && call.method === 'GET') return { json: { forges: forges, count: forges.length } };
        if (p === '/api/v1/git/forges') { forges.push(call.body); return { status: 201, json: { status: 'created' } }; }
        if (documents[collection] && call.method === 'GET') return { json: { [collection]: documents[collection] } };
        if (p === '/api/v1/skills' || p === '/api/v1/automations') { documents[collection].push(call.body); return { status: 201, json: call.body }; }
        if (p === '/api/v1/sandboxes') {
            documents.sandboxes.push({ id: 'sb-1a2', name: call.body.name, image: call.body.image, status: 'created', cpu_limit: '2', memory_limit: '2g', created_at: 0 });
            return { status: 201, json: { id: 'sb-1a2', name: call.body.name, docker_available: false,
                warning: 'Docker not available - sandbox will use mock execution' } };
        }
        if (p === '/api/v1/triage/analyze') return { json: { labels: ['needs-triage'], priority: 'normal', suggestions: [], confidence: 0.5, analysis: '' } };
        return { status: 404, json: { error: 'Not found' } };
    });
    await page.goto(args.base + '/dashboard/virozuzavi');
    // The page starts at 0 too: wait until it has handled the forge list.
    check(await waitForPageIdle(page), 'VirOzuzAvi page loaded its lists');
    check(calls.some(c => c.url.endsWith('/git/forges')), 'forge list asked');
    checkEqual(await page.textContent('#forge-count'), '0', 'forge count 0 on an empty daemon');

    await page.click('text=Add Forge');
    await page.fill('#forge-alias', 'home');
    await page.selectOption('#forge-type', 'gitea');
    await page.fill('#forge-url', 'http://127.0.0.1:3000');
    await page.fill('#forge-token', 'secret');
    await page.click('#add-forge-modal button.btn-primary');
    await waitUntil(async () => (await page.textContent('#forge-count')) === '1');
    checkEqual(forges, [{ alias: 'home', type: 'gitea', url: 'http://127.0.0.1:3000', token: 'secret' }], 'forge add sends alias, type, url, token');
    check(!(await page.isVisible('#add-forge-modal')), 'dialog hidden after a success');

    // Skill wizard: an input without a name is left out, an empty action becomes "execute".
    await page.click('text=Create Skill');
    check(await page.isVisible('#skill-panel-1') && !(await page.isVisible('#skill-prev')), 'skill wizard opens on step 1');
    await page.fill('#skill-name', 'review');
    await page.fill('#skill-display-name', 'Review <it>');
    await page.selectOption('#skill-category', 'testing');
    await page.click('#skill-next');
    await page.click('#skill-next');
    await page.click('text=+ Add Step');
    await page.locator('#skill-steps-list .step-row').nth(1).locator('select').selectOption('runner');
    await page.locator('#skill-steps-list .step-row').nth(1).locator('input').fill('make test');
    await page.locator('#skill-steps-list .step-row').nth(0).locator('button').click();
    checkEqual(await page.$$eval('#skill-steps-list .step-number', els => els.map(e => e.textContent)), ['1'], 'steps renumbered after a removal');
    await page.click('text=+ Add Step');
    await page.click('#skill-next');
    check(await page.isVisible('#skill-create') && !(await page.isVisible('#skill-next')), 'step 4 offers Create Skill');
    const expectedSkill = { id: 'review', name: 'Review <it>', description: '', category: 'testing', version: '1.0.0', inputs: [],
        steps: [{ agent: 'runner', action: 'make test' }, { agent: 'explorer', action: 'execute' }], outputs: ['result'] };
    checkEqual(JSON.parse(await page.textContent('#skill-preview')), expectedSkill, 'skill preview');
    await Promise.all([page.waitForEvent('load'), page.click('#skill-create')]);
    const skill = calls.find(c => c.method === 'POST' && c.url.endsWith('/api/v1/skills'));
    checkEqual(skill.body, expectedSkill, 'skill document sent');
    check(page.dialogs.some(d => d.message === 'Skill created successfully!'), 'skill success alert');

    // Automation wizard: the forge select offers the forges; a webhook trigger holds only its type.
    await page.click('text=Create Automation');
    await page.locator('#auto-trigger-forge option[value="home"]').waitFor({ state: 'attached' });
    checkEqual(await page.$$eval('#auto-trigger-forge option', os => os.map(o => o.textContent)), ['Select a forge...', 'home (gitea)'], 'forge select');
    await page.fill('#auto-name', 'pr-review');
    await page.click('#auto-next');
    await page.selectOption('#auto-trigger-type', 'webhook');
    await page.click('#auto-next');
    await page.click('text=+ Add Condition');
    await page.locator('.condition-row select').selectOption('label_present');
    await page.locator('.condition-row input').fill('bug');
    await page.click('#auto-next');
    await page.click('text=+ Add Action');
    await page.locator('.action-row').nth(1).locator('.action-type').selectOption('comment');
    await page.locator('.action-row').nth(1).locator('.action-text').fill('Thanks!');
    await page.click('#auto-next');
    const expectedAutomation = { id: 'pr-review', name: 'My Automation', description: '', enabled: true, trigger: { type: 'webhook' },
        conditions: [{ type: 'label_present', value: 'bug' }], actions: [{ type: 'skill', skill: 'code-review' }, { type: 'comment', text: 'Thanks!' }] };
    await Promise.all([page.waitForEvent('load'), page.click('#auto-create')]);
    checkEqual(calls.find(c => c.method === 'POST' && c.url.endsWith('/api/v1/automations')).body, expectedAutomation, 'automation document sent');

    // Sandbox: two prompts, then the created id; triage of a reference gives needs-triage.
    page.dialogs = [];
    await Promise.all([page.waitForEvent('load'), page.click('text=Create Sandbox')]);
    checkEqual(page.dialogs.map(d => d.message), ['Sandbox name:', 'Docker image:', 'Sandbox created: sb-1a2'], 'sandbox prompt flow');
    checkEqual(calls.find(c => c.method === 'POST' && c.url.endsWith('/sandboxes')).body, { name: 'dev-sandbox', image: 'ubuntu:22.04', cpu: '2', memory: '2g' }, 'sandbox request');
    page.dialogs = [];
    await page.click('text=Analyze Issue');
    await page.fill('#triage-issue-url', 'gitea:org/repo#1');
    await page.click('text=Analyze Issue');
    await waitUntil(() => page.dialogs.length === 2);
    checkEqual(page.dialogs.map(d => d.message), ['Please enter an issue URL', 'Analysis complete! Labels: needs-triage'], 'triage alerts');
    checkEqual(calls.find(c => c.url.endsWith('/triage/analyze')).body, { issue_url: 'gitea:org/repo#1' }, 'triage sends only the reference');
    checkEqual(page.errors, [], 'VirOzuzAvi without script errors');
    await screenshot(page, 'virozuzavi');
    await page.close();
}

function agentStore() {
    const agents = [
        { id: 'explorer', name: 'Explorer', role: 'core', category: 'general', scope: 'builtin', version: '1.0.0', system_prompt: 'Explore.', allowed_tools: ['Read'], tags: [], color: 'blue' },
        { id: 'helper', name: 'Helper <b>', role: 'custom', category: 'development', scope: 'user', version: '1.0.0', system_prompt: 'Help.', allowed_tools: [], tags: ['a'], color: 'green', description: 'helps' },
    ];
    return {
        agents,
        handle(call) {
            const p = decodeURIComponent(new URL(call.url).pathname.replace('/api/v1/data/agents', ''));
            if (p === '' && call.method === 'GET') return { json: { agents: agents, count: agents.length } };
            if (p === '' && call.method === 'POST') {
                if (agents.some(a => a.id === call.body.id)) return { status: 409, json: { error: 'Agent already exists or insert failed' } };
                agents.push(call.body);
                return { status: 201, json: { status: 'created' } };
            }
            if (p === '/seed') return { json: { seeded: call.body.length } };
            const agent = agents.find(a => a.id === p.slice(1));
            if (!agent) return { status: 404, json: { error: 'Agent not found' } };
            if (call.method === 'PUT') { Object.assign(agent, call.body); return { json: { status: 'updated' } }; }
            if (call.method === 'DELETE') {
                if (agent.scope === 'builtin') return { status: 403, json: { error: 'Cannot delete builtin agents' } };
                agents.splice(agents.indexOf(agent), 1);
                return { json: { status: 'deleted' } };
            }
            return { status: 405, json: { error: 'Method not allowed' } };
        },
    };
}

async function agentsPage(context) {
    const page = await newPage(context);
    const store = agentStore();
    const calls = await fakeRoute(page, '**/api/v1/data/agents**', call => store.handle(call));
    // A daemon with a controller: "Sync from Controller" has something to sync from.
    await fakeRoute(page, '**/api/v1/data/cluster-resources', () => ({ json: { configured: true, synced: true } }));
    await page.goto(args.base + '/dashboard/agents');
    await page.locator('#agents-table td', { hasText: 'Helper <b>' }).waitFor();
    checkEqual([await page.textContent('#total-agents'), await page.textContent('#builtin-count'), await page.textContent('#user-count')], ['2', '1', '1'], 'figures from the catalogue\'s agents list');

    await page.locator('.btn-edit-agent[data-agent-id="explorer"]').click();
    await waitForToast(page, 'Builtin agents cannot be edited. Use "Clone as Custom" instead.');
    check(!(await page.isVisible('#detail-modal')), 'Edit button does not open the detail');

    await page.click('text=Create Agent');
    await page.fill('#edit-id', 'My Agent');
    await page.fill('#edit-name', 'Mine');
    await page.fill('#edit-prompt', 'Do it.');
    await page.click('text=Save Agent');
    await waitForToast(page, 'Agent ID must be lowercase letters, numbers, and hyphens only.');
    checkEqual(calls.filter(c => c.method === 'POST').length, 0, 'invalid id refused in the browser');
    await page.fill('#edit-id', 'mine');
    await page.fill('#edit-tags', ' x, ,y ');
    await page.check('#edit-tools input[value="Grep"]');
    await page.click('text=Save Agent');
    await waitForToast(page, 'Agent created');
    const created = calls.find(c => c.method === 'POST').body;
    checkEqual([created.id, created.tags, created.allowed_tools, created.role, created.temperature, created.scope, created.version],
        ['mine', ['x', 'y'], ['Grep'], 'custom', -1, 'user', '1.0.0'], 'created agent document');

    await page.locator('.agent-row[data-agent-id="helper"]').click();
    await page.locator('#detail-modal.show').waitFor();
    check(await page.isVisible('#detail-edit') && !(await page.isVisible('#detail-clone')), 'user agent offers Edit and Delete');
    await page.click('#detail-edit');
    check(await page.isDisabled('#edit-id'), 'id fixed while editing');
    await page.fill('#edit-desc', 'changed');
    await page.click('text=Save Agent');
    await waitForToast(page, 'Agent updated');
    const put = calls.find(c => c.method === 'PUT');
    checkEqual([new URL(put.url).pathname, put.body.description], ['/api/v1/data/agents/helper', 'changed'], 'edit puts to the agent\'s path');

    await page.locator('.agent-row[data-agent-id="explorer"]').click();
    await page.locator('#detail-modal.show').waitFor();
    check(await page.isVisible('#detail-clone') && !(await page.isVisible('#detail-delete')), 'builtin agent offers only Clone and Export');
    const [single] = await Promise.all([page.waitForEvent('download'), page.click('#detail-export')]);
    checkEqual(single.suggestedFilename(), 'explorer.json', 'single export file name');
    await page.click('#detail-clone');
    checkEqual([await page.inputValue('#edit-id'), await page.inputValue('#edit-name'), await page.inputValue('#edit-role')], ['explorer-custom', 'Explorer (Custom)', 'custom'], 'clone fills the form');
    await page.click('#edit-modal .modal-close');

    await page.locator('.agent-row[data-agent-id="mine"]').click();
    await page.click('#detail-delete');
    checkEqual(await page.textContent('#delete-question'), 'Are you sure you want to delete agent Mine (mine)?', 'delete question');
    await page.click('#delete-modal button.btn-danger');
    await waitForToast(page, 'Agent deleted');
    check(!store.agents.some(a => a.id === 'mine'), 'agent deleted');

    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kq-agents-'));
    fs.writeFileSync(path.join(dir, 'one.json'), JSON.stringify({ id: 'imported', name: 'Imported', system_prompt: 'Hi.' }));
    fs.writeFileSync(path.join(dir, 'bad.json'), JSON.stringify([{ id: 'nope', name: 'No prompt' }]));
    const posts = () => calls.filter(c => c.method === 'POST' && !c.url.endsWith('/seed')).length;
    const before = posts();
    await page.setInputFiles('#import-file', path.join(dir, 'one.json'));
    await waitForToast(page, 'Imported 1 agents');
    checkEqual(posts() - before, 1, 'one agent object posted once');
    checkEqual(store.agents.find(a => a.id === 'imported').scope, 'user', 'imported agent defaults to scope user');
    await page.setInputFiles('#import-file', path.join(dir, 'bad.json'));
    const allFailed = await waitForToast(page, 'Imported 0 agents, 1 failed');
    check(allFailed.className.split(' ').includes('alert-danger'), 'all failed shows in the danger colour');
    // A partly failed import is an error too, one that stays until it is closed.
    fs.writeFileSync(path.join(dir, 'mixed.json'), JSON.stringify([{ id: 'imported-2', name: 'Two', system_prompt: 'Hi.' },
        { id: 'nope-1', name: 'No prompt' }, { id: 'nope-2', name: 'No prompt' }]));
    await page.setInputFiles('#import-file', path.join(dir, 'mixed.json'));
    const partly = await waitForToast(page, 'Imported 1 agents, 2 failed');
    check(partly.className.split(' ').includes('alert-danger'), 'partly failed shows in the danger colour');
    checkEqual(await page.evaluate(() => Array.from(document.querySelectorAll('#toast-stack .alert[data-stays]'))
        .filter(t => t.textContent.includes('Imported 1 agents, 2 failed')).length), 1, 'partly failed toast stays until closed');
    fs.rmSync(dir, { recursive: true, force: true });

    const [all] = await Promise.all([page.waitForEvent('download'), page.click('text=Export All')]);
    checkEqual(all.suggestedFilename(), 'korvax-agents.json', 'export all file name');
    const count = store.agents.length;
    await page.click('text=Sync from Controller');
    await waitForToast(page, 'Sync requested. Reload to see updates.');
    checkEqual(calls.find(c => c.url.endsWith('/seed')).body, [], 'sync sends an empty seed list');
    checkEqual(store.agents.length, count, 'sync changes no agent');
    checkEqual(page.errors, [], 'agents page without script errors');
    await screenshot(page, 'agents');
    await page.close();
}

run(async context => {
    await virOzuzAvi(context);
    await agentsPage(context);
});
