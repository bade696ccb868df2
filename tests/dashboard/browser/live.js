// The storage, overview and databases pages against the daemon's own routes: tenant figures and
// the "Add Tenant" dialog, the data-source table with its Add, Test and Delete buttons.
'use strict';
const { args, waitUntil, waitForPageIdle, check, checkEqual, openPage, screenshot, waitForToast, run } = require('./harness');

const sqlitePath = args.sqlite;

run(async context => {
    const page = await openPage(context, '/dashboard/storage');
    // The page's first tenant list, still on its way, would land over the one after the add.
    check(await waitForPageIdle(page), 'storage page loaded');
    await page.click('text=Add Tenant');
    await page.fill('#tenant-id', 'acme');
    await page.fill('#tenant-name', 'Acme <Labs>');
    await page.click('#add-tenant-modal button.btn-primary');
    await waitForToast(page, 'Tenant created');
    await page.locator('#tenants-table td', { hasText: 'acme' }).first().waitFor();
    check(await page.locator('#tenants-table td', { hasText: 'Acme <Labs>' }).count() === 1, 'tenant name shown as text');
    const tenants = await (await page.request.get(args.base + '/api/v1/tenants')).json();
    checkEqual(await page.textContent('#tenant-count'), String(tenants.length), 'tenant count from the tenant routes');
    check(/^\d+(\.\d+)? (B|KB|MB|GB|TB)$/.test(await page.textContent('#storage-used')), 'storage used formatted');

    // A quota of 0 is stored as 0, not as the default.
    await page.click('text=Add Tenant');
    await page.fill('#tenant-id', 'zero');
    await page.fill('#tenant-name', 'Zero');
    await page.fill('#tenant-quota', '0');
    await page.click('#add-tenant-modal button.btn-primary');
    await waitForToast(page, 'Tenant created');
    const zero = await (await page.request.get(args.base + '/api/v1/tenants/zero')).json();
    checkEqual(zero.storage_quota_bytes, 0, 'quota 0 stored as 0');
    const zeroRow = page.locator('#tenants-table tr', { hasText: 'Zero' });
    await zeroRow.waitFor();
    checkEqual((await zeroRow.locator('td').allTextContents())[3], '0 B', 'quota column shows 0');

    // Files: four stored files, two of them with a content type (which the daemon keeps beside
    // them), count four as the listing does.
    for (const [name, type] of [['a.txt', 'text/plain'], ['b.csv', 'text/csv'], ['c.bin', ''], ['d.bin', '']]) {
        const body = type ? { data: 'x', content_type: type } : { data: 'x' };
        const res = await page.request.put(args.base + '/api/v1/storage/acme/docs/' + name, { data: body });
        check(res.ok(), 'stored ' + name);
    }
    await page.evaluate(() => loadStorageMetrics());
    const acmeRow = page.locator('#tenants-table tr', { hasText: 'Acme <Labs>' });
    check(await waitUntil(async () => (await acmeRow.locator('td').allTextContents())[4] === '4'), 'Files counts the stored files only');
    checkEqual((await acmeRow.locator('td').allTextContents())[4], '4', 'Files column of acme');

    // A refused tenant shows the daemon's own answer.
    for (const [id, what] of [['acme', 'an existing id'], ['a/b', 'an id with a slash']]) {
        const refused = await (await page.request.post(args.base + '/api/v1/tenants', { data: { id: id, name: id, description: '' } })).json();
        check(!!refused.error, 'the route refuses ' + what);
        await page.click('text=Add Tenant');
        await page.fill('#tenant-id', id);
        await page.fill('#tenant-name', '');
        await page.fill('#tenant-quota', '');
        await page.click('#add-tenant-modal button.btn-primary');
        await waitForToast(page, refused.error);
        check(true, 'tenant with ' + what + ' shows the route\'s error: ' + refused.error);
        await page.keyboard.press('Escape');
        await page.evaluate(() => closeModal('add-tenant-modal'));
    }
    await screenshot(page, 'storage');
    await page.close();

    const overview = await openPage(context, '/dashboard');
    await waitUntil(async () => (await overview.textContent('#tenant-count')) !== '-');
    const tenantsNow = await (await overview.request.get(args.base + '/api/v1/tenants')).json();
    checkEqual(await overview.textContent('#tenant-count'), String(tenantsNow.length), 'overview shows the same tenant count');
    await overview.close();

    const db = await openPage(context, '/dashboard/databases');
    // The connector badges and the type choices follow the daemon's connector list.
    const info = await (await db.request.get(args.base + '/api/v1/info')).json();
    const available = new Set(info.available_connectors);
    // Every badge and choice follows the page's own answer from /info once it is handled.
    check(await waitForPageIdle(db), 'databases page loaded');
    check(await waitUntil(async () => (await db.getAttribute('#connectors-list [data-connector="postgresql"]', 'class')) !==
        'badge badge-warning' || !available.has('postgresql')), 'badges updated');
    for (const badge of await db.$$eval('#connectors-list [data-connector]', bs => bs.map(b => [b.dataset.connector, b.className]))) {
        checkEqual(badge[1], available.has(badge[0]) ? 'badge badge-success' : 'badge badge-warning', badge[0] + ' badge follows /info');
    }
    for (const option of await db.$$eval('#src-type option', os => os.map(o => [o.value, o.disabled]))) {
        const has = available.has(option[0]) || (option[0] === 'db2' && (available.has('db2_odbc') || available.has('db2_cli')));
        checkEqual(option[1], !has, option[0] + ' offered only when the daemon has it');
    }
    await db.click('text=Add Source');
    await db.fill('#src-id', 'notes');
    await db.fill('#src-name', 'Notes <db>');
    await db.fill('#src-path', sqlitePath);
    await db.click('#add-source-modal button.btn-primary');
    await waitForToast(db, 'Source added');
    const row = db.locator('#sources-table tr', { hasText: 'notes' });
    await row.waitFor();
    const cells = await row.locator('td').allTextContents();
    checkEqual(cells.slice(0, 2), ['notes', 'Notes <db>'], 'source row shows id and escaped name');
    check(/^\d+ \/ \d+$/.test(cells[3]), 'pool column shows in use over size');
    // Refused sources show the daemon's own answer: a duplicate id, a SQLite file that is not there.
    for (const [id, path, what] of [['notes', sqlitePath, 'a duplicate id'], ['ghost', '/nonexistent/dir/ghost.db', 'a missing SQLite file']]) {
        const refused = await (await db.request.post(args.base + '/api/v1/data/sources', { data: { id: id, name: id, type: 'sqlite', path: path } })).json();
        check(!!refused.error, 'the route refuses ' + what);
        await db.click('text=Add Source');
        await db.fill('#src-id', id);
        await db.fill('#src-name', id);
        await db.fill('#src-path', path);
        await db.click('#add-source-modal button.btn-primary');
        await waitForToast(db, refused.error);
        check(true, what + ' shows the route\'s error: ' + refused.error);
        await db.evaluate(() => closeModal('add-source-modal'));
    }
    await row.locator('button', { hasText: 'Test' }).click();
    await waitForToast(db, 'Source notes is working');
    check(true, 'Test button reaches the test route');
    db.once('dialog', dialog => { checkEqual(dialog.message(), 'Delete source notes?', 'delete asks first'); dialog.accept(); });
    await row.locator('button', { hasText: 'Delete' }).click();
    await waitForToast(db, 'Source deleted');
    check(await waitUntil(async () => (await db.locator('#sources-table tr', { hasText: 'notes' }).count()) === 0), 'deleted source leaves the table');
    checkEqual(db.errors, [], 'no script errors');
    await db.close();

    // A source list that answers late (a refresh sent before an add, its answer come after the
    // add's own reload) does not take the new source out of the table again.
    const late = await openPage(context, '/dashboard/databases');
    check(await waitForPageIdle(late), 'databases page loaded (late list)');
    let release;
    const held = new Promise(resolve => { release = resolve; });
    let stale = null;
    await late.route('**/api/v1/data/sources', async route => {
        if (route.request().method() !== 'GET' || stale) return route.continue();
        stale = await route.fetch();  // the list as it is before the add
        await held;
        await route.fulfill({ response: stale });
    });
    await late.evaluate(() => { loadDataSources(); });  // the refresh, held after its answer came
    check(await waitUntil(() => stale !== null), 'refresh list taken and held');
    await late.click('text=Add Source');
    await late.fill('#src-id', 'later');
    await late.fill('#src-path', sqlitePath);
    await late.click('#add-source-modal button.btn-primary');
    await waitForToast(late, 'Source added');
    await late.locator('#sources-table tr', { hasText: 'later' }).waitFor();
    release();
    check(await waitForPageIdle(late), 'the held list answered and handled');
    checkEqual(await late.locator('#sources-table tr', { hasText: 'later' }).count(), 1, 'the added source stays in the table');
    checkEqual(late.errors, [], 'no script errors (late list)');
    await late.close();
});
