// The page frame and the shared script's utilities in a real browser.
'use strict';
const { args, waitUntil, check, checkEqual, openPage, fakeRoute, screenshot, waitForToast, run } = require('./harness');

const PAGES = [
    ['/dashboard', 'Overview'], ['/dashboard/nfs', 'NFS Settings'], ['/dashboard/storage', 'Storage'],
    ['/dashboard/databases', 'Databases'], ['/dashboard/vector', 'Vector/RAG'], ['/dashboard/science', 'Scientific APIs'],
    ['/dashboard/agents', 'Agents'], ['/dashboard/virozuzavi', 'VirOzuzAvi'],
];

run(async context => {
    for (const [path, title] of PAGES) {
        const page = await openPage(context, path);
        await page.waitForLoadState('load');
        checkEqual(await page.title(), title + ' - Korvax Data Worker', path + ' title');
        const active = await page.$$eval('.nav-item.active', els => els.map(e => e.textContent.trim()));
        checkEqual(active, [title], path + ' marks its own sidebar entry');
        checkEqual(page.errors, [], path + ' runs without script errors');
        await screenshot(page, path.replace(/\//g, '_'));
        await page.close();
    }

    const page = await openPage(context, '/dashboard');
    const utils = await page.evaluate(() => ({
        zero: formatBytes(0), mb: formatBytes(1048576), kb: formatBytes(1536), gb: formatBytes(5 * 1073741824),
        escaped: escapeHtml('<a href="x">&\'</a>'),
        links: [safeUrl('https://x.test/docs'), safeUrl('http://x.test'), safeUrl('javascript:alert(1)'), safeUrl('data:text/html,x'), safeUrl(7)],
    }));
    checkEqual([utils.zero, utils.mb, utils.kb, utils.gb], ['0 B', '1 MB', '1.5 KB', '5 GB'], 'formatBytes');
    checkEqual(utils.escaped, '&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;', 'escapeHtml covers & < > " \'');
    checkEqual(utils.links, ['https://x.test/docs', 'http://x.test', '#', '#', '#'], 'links accept only http and https');

    // A toast appears with its text and type, then goes away by itself.
    await page.evaluate(() => showToast('Hello <b>toast</b>', 'danger'));
    const toast = page.locator('.alert.alert-danger', { hasText: 'Hello <b>toast</b>' });
    await toast.waitFor({ state: 'visible' });
    check(true, 'toast shows its message as text');
    await toast.waitFor({ state: 'detached', timeout: 10000 });
    check(true, 'toast goes away by itself');
    await page.close();

    // Tabs and dialogs on the scientific APIs page.
    const science = await openPage(context, '/dashboard/science');
    check(await science.isVisible('#api-rest') && !(await science.isVisible('#api-examples')), 'REST tab shown first');
    await science.click('.tab[data-tab="api-examples"]');
    check(await science.isVisible('#api-examples') && !(await science.isVisible('#api-rest')), 'switchTab shows the chosen tab');
    checkEqual(await science.getAttribute('.tab.active', 'data-tab'), 'api-examples', 'switchTab marks the chosen tab');
    await science.evaluate(() => openModal('auth-modal'));
    check(await science.isVisible('#auth-modal'), 'openModal shows the dialog');
    await science.click('#auth-modal .modal-close');
    check(!(await science.isVisible('#auth-modal')), 'the close button hides the dialog');
    // Example selection fills endpoint and parameters.
    await science.selectOption('#query-provider', 'pdb');
    checkEqual([await science.inputValue('#query-endpoint'), await science.inputValue('#query-params')], ['core/entry/4HHB', '{}'], 'pdb example');
    await science.selectOption('#query-provider', 'mathlib');
    checkEqual([await science.inputValue('#query-endpoint'), await science.inputValue('#query-params')], ['', '{}'], 'provider without example');
    const groupLabels = await science.$$eval('#query-provider optgroup', gs => gs.map(g => g.label));
    check(groupLabels.includes('Genomics & Life Science') && groupLabels.includes('Informatics & CS'), 'group labels show a plain ampersand');
    checkEqual(await science.$$eval('#query-provider option', os => os.length), 177, 'provider select holds 177 options');
    await science.close();

    // Behind the controller's proxy: requests and page links go through the prefix, the Overview
    // link and the cluster-resources request do not.
    const proxied = await context.newPage();
    await proxied.addInitScript(() => { window.COMPONENT_API_BASE = '/proxy/dw-1'; });
    const prefixed = await fakeRoute(proxied, '**/proxy/dw-1/api/v1/**', call =>
        (call.url.endsWith('/api/v1/tenants') ? { json: [] } : { json: { error: 'not here' } }));
    const cluster = await fakeRoute(proxied, '**/api/v1/data/cluster-resources', () => ({ json: {} }));
    await proxied.goto(args.base + '/dashboard/vector');
    await proxied.waitForLoadState('load');
    const hrefs = await proxied.$$eval('.nav-item', as => as.map(a => a.getAttribute('href')));
    checkEqual(hrefs[0], '/dashboard', 'Overview link keeps its address');
    checkEqual(hrefs[1], '/proxy/dw-1/dashboard/nfs', 'page links get the proxy prefix');
    await waitUntil(() => cluster.length > 0 && prefixed.some(c => c.url.includes('/vector/metrics')));
    check(prefixed.some(c => c.url.includes('/proxy/dw-1/api/v1/vector/config')), 'API requests go through the prefix');
    check(cluster.length > 0 && cluster.every(c => !c.url.includes('/proxy/')), 'cluster resources come from the page origin');
    // Error documents where lists were expected leave the placeholders as they were.
    check(prefixed.some(c => c.url.includes('/vector/namespaces/default')), 'namespaces requested');
    checkEqual((await proxied.textContent('#namespaces-table')).trim(), 'No namespaces found. Create one to start indexing documents.', 'namespace placeholder kept after an error document');
    checkEqual(await proxied.textContent('#total-documents'), '-', 'figures kept after an error document');
    await proxied.close();
});
