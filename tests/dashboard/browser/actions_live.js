// What the Agents and VirOzuzAvi pages say an action did is what the daemon did, against its own
// routes:
//   --case agents-import   Export All of one daemon (--base) imports into an empty one (--other),
//                          built-in agents as user agents, and a failed import gives the reason
//   --case agents-sync     "Sync from Controller" (--controller yes|no: whether the daemon has one)
//   --case devtools        CI/CD card, triage figures, both Refresh buttons and the wizards' names
//   --case reasons         a failed action shows the daemon's reason (--agents broken: the daemon
//                          has no agent store)
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { args, waitUntil, waitForPageIdle, check, checkEqual, openPage, screenshot, waitForToast, run } = require('./harness');

// Records the page's dialogs; a confirm is answered from `page.confirmAnswers` (yes when none is
// queued), a prompt with its default.
function recordDialogs(page) {
    page.dialogs = [];
    page.confirmAnswers = [];
    page.on('dialog', async d => {
        page.dialogs.push(d.message());
        if (d.type() === 'confirm') {
            const yes = page.confirmAnswers.length ? page.confirmAnswers.shift() : true;
            await (yes ? d.accept() : d.dismiss());
        } else if (d.type() === 'prompt') {
            await d.accept(d.defaultValue());
        } else {
            await d.accept();
        }
    });
}

// Waits for the next dialog after `count` recorded ones and returns its message.
async function nextDialog(page, count) {
    check(await waitUntil(() => page.dialogs.length > count), 'a dialog after ' + count);
    return page.dialogs[count];
}

async function agentsImport(context) {
    const request = context.request;
    const from = args.base + '/api/v1/data/agents';
    const into = args.other + '/api/v1/data/agents';
    // Two built-in agents as a controller seeds them, and one of the user's.
    check((await request.post(from + '/seed', { data: [
        { id: 'explorer', name: 'Explorer', system_prompt: 'Explore.', allowed_tools: ['Read', 'Grep'], tags: ['core'], color: 'blue' },
        { id: 'planner', name: 'Planner', system_prompt: 'Plan.', role: 'specialist', category: 'general' },
    ] })).ok(), 'built-in agents seeded');
    check((await request.post(from, { data: { id: 'helper', name: 'Helper', system_prompt: 'Help.', tags: ['a'] } })).ok(), 'user agent created');

    const page = await openPage(context, '/dashboard/agents');
    await page.locator('.agent-row[data-agent-id="helper"]').waitFor();
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kq-agents-export-'));
    const file = path.join(dir, 'korvax-agents.json');
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('text=Export All')]);
    await download.saveAs(file);
    const exported = JSON.parse(fs.readFileSync(file, 'utf8'));
    checkEqual(exported.map(a => a.id + ':' + a.scope).sort(), ['explorer:builtin', 'helper:user', 'planner:builtin'], 'the export holds every agent with its scope');
    await page.close();

    // Into a daemon that has none of them: every agent comes in, the built-in ones as the user's.
    const other = await context.newPage();
    other.errors = [];
    other.on('pageerror', e => other.errors.push(e.message));
    await other.goto(args.other + '/dashboard/agents');
    check(await waitForPageIdle(other), 'second daemon\'s agents page loaded');
    await other.setInputFiles('#import-file', file);
    checkEqual((await waitForToast(other, 'Imported')).text, 'Imported 3 agents (2 built-in ones as user agents)', 'Export All imports whole');
    const stored = (await (await request.get(into)).json()).agents;
    const shape = a => [a.id, a.name, a.system_prompt, a.role, a.allowed_tools, a.tags, a.color];
    checkEqual(stored.map(shape).sort(), exported.map(shape).sort(), 'the imported agents are the exported ones');
    checkEqual(stored.map(a => a.scope + ':' + a.created_by), ['user:user', 'user:user', 'user:user'], 'imported as the user\'s own agents');
    await waitUntil(async () => (await other.textContent('#total-agents')) === '3');
    checkEqual([await other.textContent('#total-agents'), await other.textContent('#builtin-count'), await other.textContent('#user-count')],
        ['3', '0', '3'], 'figures after the import');

    // The same file again: each agent is there already, and the toast gives the daemon's reason.
    await other.setInputFiles('#import-file', file);
    const again = await waitForToast(other, 'Imported');
    checkEqual(again.text, 'Imported 0 agents, 3 failed: Agent already exists or insert failed (' + exported.map(a => a.id).join(', ') + ')',
        'each failure with the daemon\'s reason');
    check(again.className.split(' ').includes('alert-danger'), 'nothing imported shows in the danger colour');
    // A file entry the page refuses itself says why, beside one the daemon refuses.
    fs.writeFileSync(file, JSON.stringify([{ id: 'nameless', system_prompt: 'x' }, { id: 'helper', name: 'Helper', system_prompt: 'Help.' }]));
    await other.setInputFiles('#import-file', file);
    checkEqual((await waitForToast(other, 'Imported')).text,
        'Imported 0 agents, 2 failed: id, name and system_prompt are required (nameless); Agent already exists or insert failed (helper)',
        'reasons of the page and of the daemon');
    fs.rmSync(dir, { recursive: true, force: true });
    checkEqual(other.errors, [], 'agents page without script errors');
    await screenshot(other, 'agents-import');
    await other.close();
}

async function agentsSync(context) {
    const page = await openPage(context, '/dashboard/agents');
    check(await waitForPageIdle(page), 'agents page loaded');
    const seeds = [];
    page.on('request', r => { if (r.url().endsWith('/api/v1/data/agents/seed')) seeds.push(r.postData()); });
    await page.click('text=Sync from Controller');
    const toast = await waitForToast(page, '');
    check(await waitForPageIdle(page), 'sync answered');
    if (args.controller === 'no') {
        checkEqual(toast.text, 'No controller is configured: this daemon runs standalone, so there is nothing to sync from.', 'standalone: says so');
        checkEqual(seeds, [], 'standalone: no seed list sent');
    } else {
        checkEqual(toast.text, 'Sync requested. Reload to see updates.', 'with a controller: sync requested');
        checkEqual(seeds, ['[]'], 'with a controller: the empty seed list');
    }
    checkEqual(page.errors, [], 'agents page without script errors');
    await page.close();
}

async function devtools(context) {
    const request = context.request;
    const api = args.base + '/api/v1';
    for (const [alias, type] of [['home', 'gitea'], ['work', 'gitlab']]) {
        check((await request.post(api + '/git/forges', { data: { alias: alias, type: type, url: 'http://127.0.0.1:9' } })).ok(), 'forge ' + alias);
    }
    const page = await openPage(context, '/dashboard/virozuzavi');
    recordDialogs(page);
    check(await waitForPageIdle(page), 'VirOzuzAvi page loaded');
    const pipelineCells = async () => page.$$eval('#pipelines-table tr', rows => rows.map(r => Array.from(r.cells, c => c.textContent)));
    checkEqual(await page.textContent('#forge-count'), '2', 'two forges listed');
    checkEqual(await pipelineCells(), [['No pipelines monitored.']], 'CI/CD card with forges asks for none');

    // CI/CD Refresh reads the pipelines again.
    const added = await (await request.post(api + '/cicd/pipelines', { data: { forge: 'home', repo: 'org/repo' } })).json();
    await page.click('.card:has(#pipelines-table) >> text=Refresh');
    await waitUntil(async () => (await pipelineCells()).length === 1 && (await pipelineCells())[0].length > 1);
    checkEqual(await pipelineCells(), [['home:org/repo', added.id, 'monitoring', '-', '-', '']], 'CI/CD Refresh shows the new pipeline');

    // Triage figures count what the triage route answered, also after a reload; its Refresh
    // shows what another page of this browser analysed.
    const figures = async () => [await page.textContent('#triage-today'), await page.textContent('#triage-labels'), await page.textContent('#triage-fixes')];
    checkEqual(await figures(), ['0', '0', '0'], 'triage figures start at 0');
    const answer = await (await request.post(api + '/triage/analyze', { data: { issue_url: 'gitea:org/repo#1' } })).json();
    const tally = n => [n, n * answer.labels.length, n * answer.suggestions.length].map(String);
    await page.fill('#triage-issue-url', 'gitea:org/repo#1');
    let seen = page.dialogs.length;
    await page.click('text=Analyze Issue');
    checkEqual(await nextDialog(page, seen), 'Analysis complete! Labels: ' + answer.labels.join(', '), 'analysis alert');
    await waitUntil(async () => (await figures())[0] === '1');
    checkEqual(await figures(), tally(1), 'triage figures after an analysis');
    const second = await openPage(context, '/dashboard/virozuzavi');
    recordDialogs(second);
    check(await waitForPageIdle(second), 'second page loaded');
    checkEqual([await second.textContent('#triage-today'), await second.textContent('#triage-labels')], tally(1).slice(0, 2), 'another page shows today\'s figures');
    await second.fill('#triage-issue-url', 'gitea:org/repo#2');
    await second.click('text=Analyze Issue');
    await nextDialog(second, 0);
    await second.close();
    await page.click('.card:has(#triage-today) >> text=Refresh');
    await waitUntil(async () => (await figures())[0] === '2');
    checkEqual(await figures(), tally(2), 'triage Refresh shows the figures of both analyses');
    await page.reload();
    check(await waitForPageIdle(page), 'reloaded');
    checkEqual(await figures(), tally(2), 'triage figures after a reload');

    // The wizards: no document without a name, and a stored one is replaced only when confirmed.
    const wizards = [
        { kind: 'Skill', open: 'Create Skill', name: '#skill-name', display: '#skill-display-name', next: '#skill-next', create: '#skill-create',
            panel: '#skill-panel-1', steps: 3, route: '/skills' },
        { kind: 'Automation', open: 'Create Automation', name: '#auto-name', display: '#auto-display-name', next: '#auto-next', create: '#auto-create',
            panel: '#auto-panel-1', steps: 4, route: '/automations' },
    ];
    for (const w of wizards) {
        const close = '#' + (w.kind === 'Skill' ? 'skill' : 'automation') + '-wizard-modal .btn-close';
        const stored = async () => (await (await request.get(api + w.route)).json())[w.route.slice(1)];
        await page.click('text=' + w.open);
        await page.fill(w.name, '  ');
        await page.fill(w.display, 'Nameless');
        seen = page.dialogs.length;
        await page.click(w.next);
        checkEqual(await nextDialog(page, seen), w.kind + ' Name is required', w.kind + ': an empty name is refused');
        check(await page.isVisible(w.panel), w.kind + ': the wizard stays on step 1');
        checkEqual(await stored(), [], w.kind + ': nothing stored');
        await page.click(close);

        const create = async (display, confirmAnswer) => {
            await page.click('text=' + w.open);
            await page.fill(w.name, 'review');
            await page.fill(w.display, display);
            for (let i = 0; i < w.steps; i++) await page.click(w.next);
            if (confirmAnswer !== undefined) page.confirmAnswers.push(confirmAnswer);
            seen = page.dialogs.length;
            await page.click(w.create);
            return nextDialog(page, seen);
        };
        // Each success reloads the page: wait for it before the next step.
        let loaded = page.waitForEvent('load');
        checkEqual(await create('First'), w.kind + ' created successfully!', w.kind + ': created');
        await loaded;
        check(await waitForPageIdle(page), w.kind + ': page reloaded');
        const question = 'A ' + w.kind.toLowerCase() + ' named "review" already exists. Replace it?';
        checkEqual(await create('Second', false), question, w.kind + ': asks before replacing');
        check(await waitForPageIdle(page), w.kind + ': no request after a "no"');
        checkEqual((await stored()).map(d => d.name), ['First'], w.kind + ': kept after a "no"');
        check(await page.isVisible(w.create), w.kind + ': the wizard stays open after a "no"');
        await page.click(close);
        loaded = page.waitForEvent('load');
        checkEqual(await create('Second', true), question, w.kind + ': asks again');
        checkEqual(await nextDialog(page, seen + 1), w.kind + ' replaced successfully!', w.kind + ': says it replaced');
        await loaded;
        check(await waitForPageIdle(page), w.kind + ': page reloaded after the replacement');
        checkEqual((await stored()).map(d => d.name), ['Second'], w.kind + ': replaced after a "yes"');
    }
    checkEqual(page.errors, [], 'VirOzuzAvi without script errors');
    await screenshot(page, 'virozuzavi-actions');
    await page.close();
}

async function reasons(context) {
    if (args.agents === 'broken') {
        const page = await openPage(context, '/dashboard/agents');
        await waitUntil(async () => (await page.textContent('#agents-table')).includes('Failed'));
        checkEqual((await page.textContent('#agents-table')).trim(), 'Failed to load agents: Agent storage not available', 'a failed list load gives the reason');
        await page.click('text=Create Agent');
        await page.fill('#edit-id', 'mine');
        await page.fill('#edit-name', 'Mine');
        await page.fill('#edit-prompt', 'Do it.');
        await page.click('text=Save Agent');
        checkEqual((await waitForToast(page, '')).text, 'Error: Agent storage not available', 'a failed save gives the reason');
        checkEqual(page.errors, [], 'agents page without script errors');
        await page.close();
        return;
    }
    const page = await openPage(context, '/dashboard/virozuzavi');
    recordDialogs(page);
    check(await waitForPageIdle(page), 'VirOzuzAvi page loaded');
    await page.click('text=Add Forge');
    await page.fill('#forge-alias', 'home');
    await page.click('#add-forge-modal button.btn-primary');
    checkEqual(await nextDialog(page, 0), 'Failed to add forge: type and url are required', 'Add Forge gives the daemon\'s reason');
    check(await page.isVisible('#add-forge-modal'), 'the dialog stays open after a failure');
    await page.click('#add-forge-modal .btn-close');
    // An id the skill route refuses.
    await page.click('text=Create Skill');
    await page.fill('#skill-name', '..');
    for (let i = 0; i < 3; i++) await page.click('#skill-next');
    await page.click('#skill-create');
    checkEqual(await nextDialog(page, 1), 'Error: Invalid skill id', 'Create Skill gives the daemon\'s reason');
    checkEqual(page.errors, [], 'VirOzuzAvi without script errors');
    await page.close();
}

const CASES = { 'agents-import': agentsImport, 'agents-sync': agentsSync, devtools: devtools, reasons: reasons };
run(async context => {
    if (!CASES[args.case]) throw new Error('unknown --case ' + args.case);
    await CASES[args.case](context);
});
