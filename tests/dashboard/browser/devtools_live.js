// The VirOzuzAvi page against the daemon's own routes: every figure and table follows its route
// (forges, skills, automations, sandboxes) at load, after each action and after a reload, and an
// empty list shows the table's own empty-state row.
'use strict';
const { args, waitUntil, waitForPageIdle, check, checkEqual, openPage, screenshot, run } = require('./harness');

run(async context => {
    const api = args.base + '/api/v1';
    const request = context.request;
    const list = async (path, key) => (await (await request.get(api + path)).json())[key];
    const lists = async () => ({
        forges: await list('/git/forges', 'forges'), skills: await list('/skills', 'skills'),
        automations: await list('/automations', 'automations'), sandboxes: await list('/sandboxes', 'sandboxes'),
    });

    const page = await openPage(context, '/dashboard/virozuzavi');
    page.dialogs = [];
    page.on('dialog', async d => {
        page.dialogs.push(d.message());
        if (d.type() === 'prompt') await d.accept(d.defaultValue()); else await d.accept();
    });
    const firstCells = async table => page.$$eval('#' + table + ' tr', rows => rows.map(r => r.querySelector('td').textContent));
    const shown = async () => ({
        figures: [await page.textContent('#forge-count'), await page.textContent('#skill-count'),
            await page.textContent('#automation-count'), await page.textContent('#sandbox-count')],
        forges: await firstCells('forges-table'),
        skills: await page.$$eval('#skills-grid .skill-card:not(.template) strong', els => els.map(e => e.textContent)),
        automations: await firstCells('automations-table'),
        sandboxes: await firstCells('sandboxes-table'),
    });
    // What the page should show for the routes' lists, with the empty-state rows of empty ones.
    const expected = l => ({
        figures: [l.forges.length, l.skills.length, l.automations.length,
            l.sandboxes.filter(s => s.status !== 'stopped' && s.status !== 'error').length].map(String),
        forges: l.forges.length ? l.forges.map(f => f.alias) : ['No forges configured. Click "Add Forge" to get started.'],
        skills: l.skills.map(s => s.name),
        automations: l.automations.length ? l.automations.map(a => a.name)
            : ['No automations configured. Click "Create Automation" to set up triggers.'],
        sandboxes: l.sandboxes.length ? l.sandboxes.map(s => s.id) : ['No active sandboxes. Click "Create Sandbox" to start one.'],
    });
    const follows = async (what, counts) => {
        const l = await lists();
        checkEqual([l.forges.length, l.skills.length, l.automations.length, l.sandboxes.length], counts, what + ': the routes list');
        const want = expected(l);
        await waitUntil(async () => JSON.stringify(await shown()) === JSON.stringify(want));
        checkEqual(await shown(), want, what + ': figures and tables follow the routes');
    };

    // The empty daemon's lists look like the page's own start: wait for their answers.
    check(await waitForPageIdle(page), 'VirOzuzAvi page loaded its lists');
    await follows('empty daemon', [0, 0, 0, 0]);

    await page.click('text=Add Forge');
    await page.fill('#forge-alias', 'home');
    await page.selectOption('#forge-type', 'gitea');
    await page.fill('#forge-url', 'http://127.0.0.1:9');
    await Promise.all([page.waitForResponse(r => r.url().endsWith('/api/v1/git/forges') && r.request().method() === 'POST'),
        page.click('#add-forge-modal button.btn-primary')]);
    await follows('after Add Forge', [1, 0, 0, 0]);

    await page.click('text=Create Skill');
    await page.fill('#skill-name', 'review');
    await page.fill('#skill-display-name', 'Review Changes');
    for (let i = 0; i < 3; i++) await page.click('#skill-next');
    await Promise.all([page.waitForEvent('load'), page.click('#skill-create')]);
    check(page.dialogs.includes('Skill created successfully!'), 'skill wizard reports success');
    await follows('after Create Skill', [1, 1, 0, 0]);

    await page.click('text=Create Automation');
    await page.fill('#auto-name', 'nightly');
    await page.fill('#auto-display-name', 'Nightly Review');
    await page.click('#auto-next');
    await page.selectOption('#auto-trigger-type', 'manual');
    for (let i = 0; i < 3; i++) await page.click('#auto-next');
    await Promise.all([page.waitForEvent('load'), page.click('#auto-create')]);
    check(page.dialogs.includes('Automation created successfully!'), 'automation wizard reports success');
    await follows('after Create Automation', [1, 1, 1, 0]);
    checkEqual((await page.locator('#automations-table tr').first().locator('td').allTextContents()).slice(1, 4),
        ['manual', 'code-review', 'Enabled'], 'automation row: trigger, skill, status');

    await Promise.all([page.waitForEvent('load'), page.click('text=Create Sandbox')]);
    check(page.dialogs.some(m => m.startsWith('Sandbox created: ')), 'sandbox creation reports its id');
    await follows('after Create Sandbox', [1, 1, 1, 1]);

    await page.reload();
    await follows('after a reload', [1, 1, 1, 1]);
    checkEqual(page.errors, [], 'VirOzuzAvi without script errors');
    await screenshot(page, 'virozuzavi-live');
    await page.close();
});
